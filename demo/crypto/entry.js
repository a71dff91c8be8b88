// What the panel page takes from the audited noble libraries: the secure
// session's primitives, the same in every browser context (plain HTTP from
// a LAN address has no WebCrypto).
export { gcm } from "@noble/ciphers/aes.js";
export { ed25519, x25519 } from "@noble/curves/ed25519.js";
export { hkdf } from "@noble/hashes/hkdf.js";
export { sha256 } from "@noble/hashes/sha2.js";
