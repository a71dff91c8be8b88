// Throughput of the admin service's archive work: extracting an uploaded
// project and packing the project directory for download.
#include <stdlib.h>
#include <zip.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "admin/storage/build_archive.h"
#include "admin/storage/extract.h"
#include "admin/storage/staging.h"

namespace {

namespace fs = std::filesystem;
using namespace pelmora::admin::storage;

// These two constants set both the archive contents and the bytes reported per iteration: 64 files
// of 64 KiB are 4,194,304 bytes per extraction or build.
constexpr int kFiles = 64;
constexpr size_t kFileBytes = 64 * 1024;

fs::path make_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "pelmora-storage-bench-XXXXXX").string();
  // mkdtemp fills in the six X characters inside tmpl's own buffer, which is why data() is passed
  // and the created directory's name is read back from the same string.
  return fs::path(::mkdtemp(tmpl.data()));
}

std::string file_data(int i) {
  std::string s;
  s.reserve(kFileBytes);
  while (s.size() < kFileBytes) s += "element " + std::to_string(i) + " value " + std::to_string(s.size()) + "\n";
  s.resize(kFileBytes);
  return s;
}

// An archive of kFiles files, each optionally encrypted.
void make_archive(const fs::path& path, uint16_t encryption) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  for (int i = 0; i < kFiles; ++i) {
    std::string data = file_data(i);
    // zip_source_buffer is given freep = 1, so libzip frees the buffer with free() once it is done
    // with it; that is why the bytes are copied into malloc'ed memory rather than handed over from
    // the string, which is destroyed at the end of each loop pass.
    void* copy = ::malloc(data.size());
    std::memcpy(copy, data.data(), data.size());
    zip_source_t* src = zip_source_buffer(za, copy, data.size(), 1);
    // i % 8 spreads the 64 files over eight directories, page0 to page7, so extraction also has to
    // create nested directories.
    std::string name = "images/page" + std::to_string(i % 8) + "/img" + std::to_string(i) + ".bin";
    zip_int64_t idx = zip_file_add(za, name.c_str(), src, 0);
    // Encryption is set per entry with the password "bench", the same one extract_bench passes to
    // extraction.
    if (encryption != ZIP_EM_NONE) zip_file_set_encryption(za, static_cast<zip_uint64_t>(idx), encryption, "bench");
  }
  zip_close(za);
}

void extract_bench(benchmark::State& state, uint16_t encryption) {
  fs::path dir = make_temp_dir();
  fs::path model = dir / "model.zip";
  make_archive(model, encryption);
  std::optional<std::string> password;
  if (encryption != ZIP_EM_NONE) password = "bench";
  for (auto _ : state) {
    // The archive is moved into extract_project_archive on every iteration, so a fresh staged copy
    // of the model is made each time while timing is paused; only the extraction itself is timed.
    state.PauseTiming();
    auto staged = tempfile_in_parent(dir / "project", kProjectUploadPrefix);
    StagedPath archive = std::move(*staged).into_guard();
    fs::copy_file(model, archive.path(), fs::copy_options::overwrite_existing);
    state.ResumeTiming();
    ExtractionResult r = extract_project_archive(std::move(archive), dir / "project", password);
    if (!std::holds_alternative<StagedPath>(r)) state.SkipWithError("extraction failed");
    benchmark::DoNotOptimize(r);
    state.PauseTiming();
    // Removing the extracted tree is paused as well, so it adds nothing to the extraction time.
    r = ExtractionResult(ProjectExtractionError{});  // releases the staged tree
    state.ResumeTiming();
  }
  // The bytes counted are the uncompressed payload, the same figure for plain and AES-256
  // archives, so the two runs compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFiles * static_cast<int64_t>(kFileBytes));
  fs::remove_all(dir);
}

void BM_ExtractPlain(benchmark::State& state) { extract_bench(state, ZIP_EM_NONE); }
void BM_ExtractAes256(benchmark::State& state) { extract_bench(state, ZIP_EM_AES_256); }
BENCHMARK(BM_ExtractPlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExtractAes256)->Unit(benchmark::kMillisecond);

void BM_BuildDownloadArchive(benchmark::State& state) {
  fs::path dir = make_temp_dir();
  for (int i = 0; i < kFiles; ++i) {
    fs::path p = dir / "project" / ("page" + std::to_string(i % 8)) / ("img" + std::to_string(i) + ".bin");
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << file_data(i);
  }
  for (auto _ : state) {
    // Each iteration builds a new archive from the same project tree, staged in dir, its parent.
    auto built = stage_project_archive_in(dir / "project", dir);
    if (!built.ok()) state.SkipWithError("build failed");
    benchmark::DoNotOptimize(built);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFiles * static_cast<int64_t>(kFileBytes));
  fs::remove_all(dir);
}
BENCHMARK(BM_BuildDownloadArchive)->Unit(benchmark::kMillisecond);

}  // namespace
