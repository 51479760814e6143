/*
 * Derives key material from a password, keeps one cipher keyed with it, and seals values or opens
 * them again. EncryptData and DecryptValue both begin in PrepareCipher, which picks the digest and
 * rebuilds or keys the cipher if a setter dropped it. Sealing assembles header, value, fill and
 * digest in one buffer, which EncryptValue then turns into the form its data kind needs. Opening
 * decodes hex where the kind is text, tests the tag and leaves the rest to OpenSealed. The
 * cipher's registers, the digest objects and FWorkBuffer are changed by these calls, so one
 * encryptor must not be used by two threads at once.
 */
#include "crypto/CREncryption.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "crypto/CRCipher.h"
#include "crypto/CRCryptoUtils.h"
#include "foundation/MemBlob.h"
#include "platform/Endian.h"
#include "platform/Format.h"
#include "platform/Unicode.h"

namespace travo {

namespace {

constexpr const char* SKeyInvalid = "Key is invalid. Set Key or Password first";
constexpr const char* SCannotEncryptType = "Data type can't be encrypted: %s";
constexpr const char* SInvalidEncDataSize = "Invalid encrypted data size";
constexpr const char* SEncDataCorrupt = "Encrypted data is corrupt";
constexpr const char* SInvalidHash = "Encrypted data is corrupt - Invalid hash";

constexpr size_t kTagSize = 16;
constexpr size_t kHeaderSize = 24;  // tag and IV
constexpr size_t kIVSize = 8;

[[noreturn]] void RaiseCannotEncrypt(TDataKind kind) {
  throw Exception(Format(SCannotEncryptType, {std::to_string(kind)}));
}

// Accepts both letter cases and answers -1 for anything else, including UTF-16 units beyond ASCII,
// which arrive here undiminished.
int HexDigit(uint32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  return -1;
}

// Hex texts of 8-bit (Unit = char) or UTF-16 (Unit = char16_t) characters, read with memcpy from
// a byte buffer that may be unaligned.
template <class Unit>
uint32_t UnitAt(const uint8_t* text, size_t i) {
  Unit u;
  std::memcpy(&u, text + i * sizeof(Unit), sizeof(Unit));
  // Going through the unsigned type prevents sign extension: a char holding 0xE9 becomes 233, not
  // 0xFFFFFFE9.
  return static_cast<uint32_t>(static_cast<std::make_unsigned_t<Unit>>(u));
}

// The first count bytes the hex text spells; false when a digit is not hex.
template <class Unit>
bool PeekHex(const uint8_t* text, size_t count, uint8_t* out) {
  // The caller must make sure that 2 * count characters exist. On false, out may already hold the
  // bytes decoded before the bad digit.
  for (size_t k = 0; k < count; ++k) {
    const int hi = HexDigit(UnitAt<Unit>(text, 2 * k));
    const int lo = HexDigit(UnitAt<Unit>(text, 2 * k + 1));
    if (hi < 0 || lo < 0) return false;
    out[k] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

// Decodes a hex text of `units` characters into bytes at the text's start; checks the whole text
// first, so that a damaged one is refused before any byte changes. Answers the byte count.
template <class Unit>
uint32_t DecodeHexInPlace(uint8_t* text, size_t units) {
  // Two digits make one byte, so an odd count cannot be a whole value. An empty text passes and
  // yields 0 bytes.
  if (units % 2 != 0) throw Exception(SInvalidEncDataSize);
  for (size_t i = 0; i < units; ++i)
    if (HexDigit(UnitAt<Unit>(text, i)) < 0) throw EInvalidEncData(SEncDataCorrupt);
  for (size_t k = 0; k < units / 2; ++k) {
    // Byte k is written after units 2k and 2k+1 (at or past byte k) were read.
    const int hi = HexDigit(UnitAt<Unit>(text, 2 * k));
    const int lo = HexDigit(UnitAt<Unit>(text, 2 * k + 1));
    text[k] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return static_cast<uint32_t>(units / 2);
}

// Writes two upper-case digits per byte, high nibble first: 0xC5 becomes "C5". The same code fills
// 8-bit and UTF-16 strings.
template <class Text>
Text HexText(const TBytes& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  Text text;
  text.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    text[2 * i] = static_cast<typename Text::value_type>(kDigits[bytes[i] >> 4]);
    text[2 * i + 1] = static_cast<typename Text::value_type>(kDigits[bytes[i] & 15]);
  }
  return text;
}

// Length of a zero-terminated text of units at data.
template <class Unit>
size_t TextLength(const uint8_t* data) {
  size_t n = 0;
  while (UnitAt<Unit>(data, n) != 0) ++n;
  return n;
}

bool Is8BitHexKind(TDataKind kind) {
  return kind == dkVarChar || kind == dkText;
}
bool IsWideHexKind(TDataKind kind) {
  return kind == dkWVarChar || kind == dkWText;
}

// The text kinds: the number of characters of the value at data.
size_t HexUnits(const uint8_t* data, TDataKind kind, uint32_t size) {
  // For the zero-terminated kinds the passed size is ignored and the text is measured. For dkWText
  // size is in bytes, so 256 bytes are 128 characters.
  switch (kind) {
    case dkVarChar:
      return TextLength<char>(data);
    case dkWVarChar:
      return TextLength<char16_t>(data);
    case dkText:
      return size;
    default:
      return size / 2;  // dkWText: bytes
  }
}

// The zero-terminated kinds stay zero-terminated once opened: the hex text they were decoded from
// leaves room behind the value (two characters per byte).
void Terminate(uint8_t* data, TDataKind kind, uint32_t size) {
  if (kind == dkVarChar) data[size] = 0;
  if (kind == dkWVarChar) data[size] = data[size + 1] = 0;
}

}  // namespace

TScRandomLFSR& RandomGenerator() {
  static const std::unique_ptr<TScRandomLFSR> generator = TScRandomLFSR::Create();
  return *generator;
}

TCREncryptor::TCREncryptor() {
  // Creates the shared generator now, so a failure to create it shows here and not in the first
  // seal. It also makes the generator outlive an encryptor that is itself a static object.
  RandomGenerator();
}

TCREncryptor::~TCREncryptor() {
  // The destructor's body runs before the members release their memory, so the wiping still
  // reaches the live buffers.
  SecureZero(FKeyMaterial.data(), FKeyMaterial.size());
  SecureZero(FPassword.data(), FPassword.size());
  SecureZero(FWorkBuffer.data(), FWorkBuffer.size());
}

void TCREncryptor::SetEncryptionAlgorithm(TCREncryptionAlgorithm value) {
  if (value == FEncryptionAlgorithm) return;
  if (value > eaRC4)
    throw Exception(Format("Unknown encryption algorithm %d", {static_cast<int>(value)}));
  FEncryptionAlgorithm = value;
  // The key material stays, since it is the same for all algorithms; they differ in how many of
  // its bytes they take. PrepareCipher keys the new cipher from it.
  FCipher.reset();
}

void TCREncryptor::SetPassword(const std::string& value) {
  if (value == FPassword) return;
  // Wiped before the assignment, which may release the old storage with the text still in it.
  SecureZero(FPassword.data(), FPassword.size());
  FPassword = value;
  // Dropped before the test for an empty password; a cipher left keyed here would go on working
  // without a password.
  FCipher.reset();
  if (FPassword.empty()) {
    SecureZero(FKeyMaterial.data(), FKeyMaterial.size());
    FKeyMaterial.clear();
    return;
  }
  DeriveKey();
  PrepareCipher();
}

void TCREncryptor::DeriveKey() {
  const std::u16string wide = UTF8ToUTF16(FPassword);
  TBytes p(wide.size() * 2);
  // The digests run over UTF-16 in little-endian order on any host: "A" is hashed as 41 00.
  for (size_t i = 0; i < wide.size(); ++i) StoreLE16(p.data() + 2 * i, wide[i]);
  SecureZero(FKeyMaterial.data(), FKeyMaterial.size());
  FKeyMaterial.clear();
  // The order is part of the format: 20 + 16 + 32 + 64 = 132 bytes. A 32-byte key is the whole
  // SHA-1 digest followed by the first 12 bytes of the MD5 one, so reordering would change the
  // keys and make stored values unreadable.
  for (THashAlgorithm* hash :
       {static_cast<THashAlgorithm*>(&FSHA1), static_cast<THashAlgorithm*>(&FMD5),
        static_cast<THashAlgorithm*>(&FSHA256), static_cast<THashAlgorithm*>(&FSHA512)}) {
    hash->Initialize();
    TBytes digest = hash->ComputeHash(p);
    FKeyMaterial.insert(FKeyMaterial.end(), digest.begin(), digest.end());
    SecureZero(digest.data(), digest.size());
    // The hash object keeps its own copy of the digest, which is key material too.
    SecureZero(hash->Hash.data(), hash->Hash.size());
  }
  SecureZero(p.data(), p.size());
}

int32_t TCREncryptor::DigestLength() const {
  // Reads FHash, so PrepareCipher must have run first to match it to HashAlgorithm.
  return DataHeader == ehTagAndHash ? FHash->GetHashSize() : 0;
}

void TCREncryptor::PrepareCipher() {
  // Chosen again on each call, because HashAlgorithm is a public field that can change without a
  // setter noticing.
  switch (HashAlgorithm) {
    case haMD5:
      FHash = &FMD5;
      break;
    case haSHA2_256:
      FHash = &FSHA256;
      break;
    case haSHA2_512:
      FHash = &FSHA512;
      break;
    default:
      FHash = &FSHA1;
      break;
  }
  if (!FCipher) {
    switch (FEncryptionAlgorithm) {
      case eaTripleDES:
        FCipher = std::make_unique<TCipher_3DES>();
        break;
      case eaAES128:
      case eaAES192:
      case eaAES256:
        FCipher = std::make_unique<TCipher_Rijndael>();
        break;
      case eaCast128:
        FCipher = std::make_unique<TCipher_Cast128>();
        break;
      case eaRC4:
        FCipher = std::make_unique<TCipher_RC4>();
        break;
      default:
        FCipher = std::make_unique<TCipher_Blowfish>();
        break;
    }
    FCipher->SetMode(bmCBC);
  }
  // Every RC4 value starts from a fresh key schedule. The key does not change while the cipher
  // lives (a new password drops it), so restoring the state saved when it was keyed, with zero IV
  // and feedback registers, is that fresh schedule without running the key setup again.
  if (FCipher->Keyed() && FEncryptionAlgorithm == eaRC4) {
    FCipher->Reset();
    FCipher->ClearIV();
    return;
  }
  if (!FCipher->Keyed()) {
    // The cipher object already exists at this point but stays unkeyed, so later calls fail here
    // too until a password is set.
    if (FPassword.empty() || FKeyMaterial.empty()) throw Exception(SKeyInvalid);
    size_t k;
    // One class serves the three AES variants, so the algorithm decides the key length; the other
    // ciphers state their own, capped below at 32 bytes.
    switch (FEncryptionAlgorithm) {
      case eaAES128:
        k = 16;
        break;
      case eaAES192:
        k = 24;
        break;
      case eaAES256:
        k = 32;
        break;
      default:
        k = static_cast<size_t>(FCipher->KeySize);
        break;
    }
    FCipher->SetKey(FKeyMaterial.data(), std::min<size_t>(k, 32));
  }
}

void TCREncryptor::EncryptData(TBytes& dest, const void* source, uint32_t& size) {
  PrepareCipher();
  const auto* plain = static_cast<const uint8_t*>(source);
  if (DataHeader == ehNone) {
    if (size == 0) {
      dest.clear();
      return;
    }
    dest.assign(plain, plain + size);
    // Without this the result would depend on the value enciphered before.
    FCipher->ClearIV();
    FCipher->EncryptBuffer(dest.data(), dest.size());
    return;
  }
  const uint64_t b = static_cast<uint64_t>(FCipher->BlockSize);
  const uint64_t h = static_cast<uint64_t>(DigestLength());
  const uint64_t n = size;
  // The + 1 guarantees at least one fill byte. With b = 8, h = 20 and n = 5 the sum is 33, so d =
  // 8 * (4 + 1) = 40 with 7 fill bytes, and the sealed value takes 64. With n = 4 the sum is
  // exactly 32, d is again 40 and the fill is a full 8 bytes. The 64-bit types keep the sum from
  // wrapping before the limit is tested.
  const uint64_t d = b * ((n + 8 + h) / b + 1);
  if (kHeaderSize + d > UINT32_MAX) throw Exception(SInvalidEncDataSize);
  dest.assign(kHeaderSize + d, 0);
  uint8_t* out = dest.data();
  std::memcpy(out, SealedValueTag.data(), kTagSize);
  RandomGenerator().Random(out + kTagSize, static_cast<int64_t>(kIVSize));
  FCipher->SetIV(out, kTagSize, kIVSize);
  StoreLE32(out + 24, SealedValueMarker);
  StoreLE32(out + 28, size);
  // An empty value may come with a null source, which memcpy must not be given.
  if (n > 0) std::memcpy(out + 32, plain, n);
  // In the example with n = 5 the fill covers bytes 37 to 43, and the digest starts at 24 + 40 -
  // 20 = 44.
  RandomGenerator().Random(out + 32 + n, static_cast<int64_t>(d - (n + 8 + h)));
  if (h > 0) {
    FHash->Initialize();
    const TBytes digest = FHash->ComputeHash(plain, 0, n);
    std::memcpy(out + kHeaderSize + d - h, digest.data(), h);
  }
  // Stops before the digest: 20 bytes in the example, two whole blocks of 8 and a tail of 4.
  FCipher->EncryptBuffer(out + kHeaderSize, d - h);
  // Changed last, because the length field above needs the plain size.
  size = static_cast<uint32_t>(kHeaderSize + d);
}

void TCREncryptor::EncryptValue(Variant& value, const void* source, TDataKind dataType,
                                uint32_t& size) {
  // Tested before any work, so an unsupported kind raises with value and size untouched.
  switch (dataType) {
    case dkVarChar:
    case dkWVarChar:
    case dkBytes:
    case dkText:
    case dkWText:
      break;
    default:
      RaiseCannotEncrypt(dataType);
  }
  TBytes sealed;
  EncryptData(sealed, source, size);
  switch (dataType) {
    case dkVarChar: {
      std::string text = HexText<std::string>(sealed);
      // Counted in characters, and taken before the text is moved away. A sealed value of 64 bytes
      // gives 128 for dkVarChar and dkWVarChar, and 256 bytes for dkWText.
      size = static_cast<uint32_t>(text.size());
      value = Variant(std::move(text));
      break;
    }
    case dkWVarChar: {
      std::u16string text = HexText<std::u16string>(sealed);
      size = static_cast<uint32_t>(text.size());
      value = Variant(std::move(text));
      break;
    }
    case dkBytes:
      // size already holds the sealed byte count from EncryptData.
      value = VarArrayFromBytes(sealed);
      break;
    case dkText: {
      const std::string text = HexText<std::string>(sealed);
      size = static_cast<uint32_t>(text.size());
      value = VarArrayFromBytes({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
      break;
    }
    default: {  // dkWText
      const std::u16string text = HexText<std::u16string>(sealed);
      TBytes bytes(text.size() * 2);
      // Copies the units in host byte order, the order in which UnitAt reads them back.
      std::memcpy(bytes.data(), text.data(), bytes.size());
      size = static_cast<uint32_t>(bytes.size());
      value = VarArrayFromBytes(bytes);
      break;
    }
  }
}

void TCREncryptor::DecryptValue(void* data, TDataKind dataType, uint32_t& size, uint8_t& status) {
  PrepareCipher();
  if (DataHeader == ehNone) {
    // This form has no tag, so a plain value cannot be recognised: whatever comes in is deciphered
    // and reported as opened.
    status = 0;
    FCipher->ClearIV();
    if (dataType == dkBlob) {
      auto& blob = *static_cast<TBlob*>(data);
      TBytes bytes = blob.GetAsBytes();
      FCipher->DecryptBuffer(bytes.data(), bytes.size());
      if (!bytes.empty()) blob.Write(0, static_cast<uint32_t>(bytes.size()), bytes.data());
      size = static_cast<uint32_t>(bytes.size());
      return;
    }
    auto* bytes = static_cast<uint8_t*>(data);
    // Decoding halves the text and sets size to the byte count, which the deciphering below then
    // uses; other kinds are deciphered as they stand.
    if (Is8BitHexKind(dataType))
      size = DecodeHexInPlace<char>(bytes, HexUnits(bytes, dataType, size));
    else if (IsWideHexKind(dataType))
      size = DecodeHexInPlace<char16_t>(bytes, HexUnits(bytes, dataType, size));
    FCipher->DecryptBuffer(bytes, size);
    Terminate(bytes, dataType, size);
    return;
  }

  // Set in advance, so that the early returns below report a value without the tag and leave it
  // unchanged.
  status = 1;
  uint8_t tag[kTagSize];
  auto* bytes = static_cast<uint8_t*>(data);
  switch (dataType) {
    case dkVarChar:
    case dkText:
    case dkWVarChar:
    case dkWText: {
      const bool wide = IsWideHexKind(dataType);
      const size_t units = HexUnits(bytes, dataType, size);
      // The tag takes 32 hex digits; a shorter text cannot hold it, and PeekHex would read past
      // its end.
      if (units < 2 * kTagSize) return;
      const bool hex =
          wide ? PeekHex<char16_t>(bytes, kTagSize, tag) : PeekHex<char>(bytes, kTagSize, tag);
      if (!hex || std::memcmp(tag, SealedValueTag.data(), kTagSize) != 0) return;
      // Opened in a copy, so that a damaged value leaves the caller's text as it was.
      TBytes sealed(wide ? units * 2 : units);
      std::memcpy(sealed.data(), bytes, sealed.size());
      // Once the tag has matched, a bad digit further on means damage and raises, where a bad
      // digit within the tag only meant a plain text.
      uint32_t count = wide ? DecodeHexInPlace<char16_t>(sealed.data(), units)
                            : DecodeHexInPlace<char>(sealed.data(), units);
      OpenSealed(sealed.data(), count, false, status);
      // The opened value is shorter than the hex text it came from, so it fits. A value dropped
      // for a wrong digest has count 0, and Terminate then leaves an empty string in the
      // zero-terminated kinds.
      if (count > 0) std::memcpy(bytes, sealed.data(), count);
      SecureZero(sealed.data(), sealed.size());
      size = count;
      Terminate(bytes, dataType, size);
      return;
    }
    case dkBytes:
      if (size < kTagSize || std::memcmp(bytes, SealedValueTag.data(), kTagSize) != 0) return;
      // Opened directly in the caller's buffer, without a copy. The true argument allows for the
      // zeros that pad a fixed-length field.
      OpenSealed(bytes, size, true, status);
      return;
    case dkBlob:
      DecryptBlob(*static_cast<TBlob*>(data), size, status);
      return;
    default:
      RaiseCannotEncrypt(dataType);
  }
}

void TCREncryptor::DecryptBlob(TBlob& blob, uint32_t& size, uint8_t& status) {
  uint8_t head[kTagSize];
  // Reading just the tag first spares a plain blob the full copy.
  if (blob.GetSize() < kTagSize || blob.Read(0, kTagSize, head) != kTagSize ||
      std::memcmp(head, SealedValueTag.data(), kTagSize) != 0)
    return;
  TBytes bytes = blob.GetAsBytes();
  uint32_t count = static_cast<uint32_t>(bytes.size());
  OpenSealed(bytes.data(), count, false, status);
  // The blob is changed only after OpenSealed has returned, so an exception leaves it as it was.
  // The opened value is shorter, and without truncating, the end of the sealed one would remain
  // behind it.
  blob.Truncate(0);
  if (count > 0) blob.Write(0, count, bytes.data());
  SecureZero(bytes.data(), bytes.size());
  size = count;
}

void TCREncryptor::OpenSealed(uint8_t* data, uint32_t& size, bool bytesField, uint8_t& status) {
  const size_t b = static_cast<size_t>(FCipher->BlockSize);
  const size_t h = static_cast<size_t>(DigestLength());
  // The least possible size is 24 header bytes, 8 for marker and length, and the digest. This also
  // keeps the subtraction below from wrapping.
  if (size < h + 32) throw Exception(SInvalidEncDataSize);
  const size_t available = size - kHeaderSize;
  size_t body = available;
  // Must come before the value is moved to the start of data, where it overwrites the tag and the
  // IV.
  FCipher->SetIV(data, kTagSize, kIVSize);
  if (bytesField) {
    // A fixed-length field pads the value with zeros: drop them, then return to the block
    // boundary the zeros of the value's own end may have been dropped past, never beyond what
    // the field holds.
    while (body > b && data[kHeaderSize + body - 1] == 0) --body;
    // For example, with b = 8 a body of 40 ends in a zero digest byte and the field adds 6 more
    // zeros: available is 46, trimming stops at 39, and rounding gives (4 + 1) * 8 = 40 again.
    if (body % b != 0) {
      const size_t rounded = (body / b + 1) * b;
      if (rounded <= available) body = rounded;
    }
  }
  // Trimming may have cut the body below its minimum, so it is checked again; from here on run is
  // at least 8.
  if (body % b != 0 || body < h + 8) throw Exception(SInvalidEncDataSize);
  const size_t run = body - h;
  uint8_t* enciphered = data + kHeaderSize;

  // The first block is deciphered aside, so marker and length are checked while data is still
  // unchanged. This needs a block size from 8 bytes, to hold both fields, up to the 64 of
  // FWorkBuffer.
  const size_t first = std::min(b, run);
  std::memcpy(FWorkBuffer.data(), enciphered, first);
  FCipher->DecryptBuffer(FWorkBuffer.data(), first);
  const uint32_t marker = LoadLE32(FWorkBuffer.data());
  const uint32_t n = LoadLE32(FWorkBuffer.data() + 4);  // unsigned: no length passes as negative
  // Every writer writes the marker; checking it catches a wrong key even without a digest.
  if (run - 8 < n || marker != SealedValueMarker) {
    SecureZero(FWorkBuffer.data(), FWorkBuffer.size());
    throw EInvalidEncData(SEncDataCorrupt);
  }
  // The first block holds 8 bytes of marker and length, so a 16-byte block carries up to 8 bytes
  // of the value and an 8-byte block none.
  const size_t inFirst = std::min<size_t>(n, first - 8);
  std::memmove(data, FWorkBuffer.data() + 8, inFirst);
  SecureZero(FWorkBuffer.data(), FWorkBuffer.size());
  if (n > inFirst) {
    // Continues the same CBC run, relying on the chaining state the first call left in the cipher.
    // With b = 16 and n = 20, 8 bytes came from the first block and 12 follow from here. Source
    // and target can overlap, hence memmove.
    FCipher->DecryptBuffer(enciphered + first, run - first);
    std::memmove(data + inFirst, enciphered + first, n - inFirst);
  }
  status = 0;
  size = n;
  if (h == 0) return;
  FHash->Initialize();
  FHash->ComputeHash(data, 0, n);
  // The stored digest is still intact: the value ends at n, at most run - 8, well before the
  // digest's offset of 24 + run.
  if (ConstantTimeEqual(FHash->Hash.data(), data + kHeaderSize + body - h, h)) return;
  switch (InvalidHashAction) {
    // The value is handed out with status 0, just as if the digest had matched.
    case ihIgnoreError:
      return;
    case ihSkipData:
      SecureZero(data, n);
      // The caller sees an empty value, and status 2 tells it from one that was sealed empty.
      size = 0;
      status = 2;
      return;
    default:
      // The value failed its check: it is not handed out, not even in the caller's buffer.
      SecureZero(data, n);
      throw EInvalidHash(SInvalidHash);
  }
}

TBytes TCREncryptor::EncryptPassword(const TBytes& bytes) {
  TBytes result(bytes);
  // Complementing twice restores the byte: 0x41 becomes 0xBE and then 0x41 again. The cast is
  // needed because ~ works on int.
  for (uint8_t& b : result) b = static_cast<uint8_t>(~b);
  return result;
}

TBytes TCREncryptor::DecryptPassword(const TBytes& bytes) {
  // Calls the virtual method, so a subclass whose EncryptPassword is not its own inverse must
  // override this one as well.
  return EncryptPassword(bytes);
}

void TCREncryptorUtils::GetEncryptDataMethod(TEncryptDataMethod& method, TCREncryptor& encryptor) {
  // Captures a reference, so settings changed on the encryptor later also apply to callables made
  // earlier.
  method = [&encryptor](TBytes& dest, const void* source, uint32_t& size) {
    encryptor.EncryptData(dest, source, size);
  };
}

void TCREncryptorUtils::GetEncryptValueMethod(TEncryptValueMethod& method,
                                              TCREncryptor& encryptor) {
  method = [&encryptor](Variant& value, const void* source, TDataKind kind, uint32_t& size) {
    encryptor.EncryptValue(value, source, kind, size);
  };
}

void TCREncryptorUtils::GetDecryptValueMethod(TDecryptValueMethod& method,
                                              TCREncryptor& encryptor) {
  method = [&encryptor](void* data, TDataKind kind, uint32_t& size, uint8_t& status) {
    encryptor.DecryptValue(data, kind, size, status);
  };
}

}  // namespace travo
