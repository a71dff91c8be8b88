"""The panel page's vendored cryptography is what its lock file gives:
`npm ci` of demo/crypto (versions and integrity pinned) bundled again
matches demo/www/vendor byte for byte."""
import filecmp
import os
import shutil
import subprocess

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
SOURCE = os.path.join(ROOT, "demo", "crypto")
VENDOR = os.path.join(ROOT, "demo", "www", "vendor")


def test_vendored_bundle_is_built_from_the_locked_packages(tmp_path):
    work = tmp_path / "crypto"
    work.mkdir()
    for name in ("package.json", "package-lock.json", "entry.js", "bundle.sh"):
        shutil.copy2(os.path.join(SOURCE, name), work / name)
    env = dict(os.environ, npm_config_cache=str(tmp_path / "npm-cache"))
    subprocess.run(["npm", "ci", "--ignore-scripts", "--no-audit", "--no-fund"], cwd=work, env=env, check=True,
                   stdout=subprocess.DEVNULL)
    out = tmp_path / "vendor"
    subprocess.run([str(work / "bundle.sh"), str(out)], check=True)
    assert sorted(os.listdir(out)) == sorted(os.listdir(VENDOR)) == ["LICENSE.txt", "noble.js"]
    for name in os.listdir(out):
        assert filecmp.cmp(out / name, os.path.join(VENDOR, name), shallow=False), \
            f"demo/www/vendor/{name} differs from the locked packages' bundle: run make panel-crypto"
