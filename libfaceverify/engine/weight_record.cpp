/*
 * Decodes weight records into tensors, from memory or from a file. The file reader gathers one
 * whole record in a buffer and hands it to the memory reader, so both apply the same checks. The
 * memory reader compares the sizes with the stream first, then picks a decoder by kind, and moves
 * the cursor last, so that a failure leaves it on the record.
 */
#include "libfaceverify/engine/weight_record.h"

#include <sys/stat.h>

#include <cstring>
#include <new>
#include <vector>

namespace fv {

float half_to_float(uint16_t h) {
  const uint32_t sign = uint32_t{h & 0x8000u} << 16;
  uint32_t exp = (h >> 10) & 0x1f;
  uint32_t man = h & 0x3ffu;
  uint32_t bits;
  if (exp == 0x1f) {
    bits = sign | 0x7f800000u | (man << 13);
  } else if (exp != 0) {
    // Rebias the exponent from 15 to 127, hence 112: 0x3c00 has exponent 15, which becomes 127 and
    // gives 1.0.
    bits = sign | ((exp + 112) << 23) | (man << 13);
  } else if (man == 0) {
    bits = sign;
  } else {
    // Subnormal: shift the leading one into the implicit place.
    exp = 113;
    // Ends because man is not zero here. For 0x0001 it shifts ten times, exp falls to 103 and the
    // result is 2^-24.
    while (!(man & 0x400u)) {
      man <<= 1;
      exp--;
    }
    bits = sign | (exp << 23) | ((man & 0x3ffu) << 13);
  }
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

namespace {

// Header and payload sizes of a kind; false for an unknown kind.
bool kind_sizes(int32_t kind, int64_t count, int64_t* header, int64_t* payload) {
  switch (kind) {
    case WEIGHT_FLOAT32: *header = 12; *payload = 4 * count; return true;
    case WEIGHT_HALF: *header = 12; *payload = 2 * count; return true;
    // 256 floats, then one index byte per element: 10 values need 12 + 1024 + 10 = 1046 bytes.
    case WEIGHT_CODEBOOK: *header = 12; *payload = 4 * int64_t{kCodebookEntries} + count; return true;
    case WEIGHT_INT16: *header = 20; *payload = 2 * count; return true;
    case WEIGHT_INT8: *header = 20; *payload = count; return true;
    // An unknown kind still gets a header size, so that the caller can check byte_count and step
    // over the record.
    default: *header = 12; *payload = 0; return false;
  }
}

Tensor copy_or_view(const unsigned char* p, const WeightRecord& r, int32_t type, size_t align, int share) {
  // A float record's 12-byte header leaves q and mult in r at zero, so the neutral pair 0 and 1
  // goes in instead.
  const int32_t q = type == ELEM_FLOAT32 ? 0 : r.q;
  const int32_t mult = type == ELEM_FLOAT32 ? 1 : r.mult;
  // A view points into the stream, whose bytes must then outlive the tensor; a misaligned payload
  // is copied even with share set.
  if (share && reinterpret_cast<uintptr_t>(p) % align == 0) {
    return Tensor(const_cast<unsigned char*>(p), r.count, 1, 1, type, q, mult);
  }
  Tensor t(r.count, 1, 1, type, q, mult);
  if (!t.empty()) std::memcpy(t.data, p, t.byte_size());
  return t;
}

Tensor widen_halves(const unsigned char* p, int32_t count) {
  Tensor t(count, 1, 1, ELEM_FLOAT32);
  float* out = t.ptr<float>();
  for (int32_t i = 0; i < count && !t.empty(); i++) {
    uint16_t h;
    std::memcpy(&h, p + 2 * static_cast<size_t>(i), 2);
    out[i] = half_to_float(h);
  }
  return t;
}

Tensor decode_codebook(const unsigned char* p, int32_t count) {
  float book[kCodebookEntries];
  std::memcpy(book, p, sizeof book);
  const unsigned char* idx = p + sizeof book;
  Tensor t(count, 1, 1, ELEM_FLOAT32);
  float* out = t.ptr<float>();
  for (int32_t i = 0; i < count && !t.empty(); i++) out[i] = book[idx[i]];
  return t;
}

// Bytes between the position and the end of a regular file; UINT64_MAX
// when that is not known.
uint64_t bytes_left(FILE* file) {
  struct stat st;
  const long at = std::ftell(file);
  if (at < 0 || fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < at) return UINT64_MAX;
  return static_cast<uint64_t>(st.st_size - at);
}

}  // namespace

int read_weight_record_mem(MemCursor& cursor, int share, Tensor& out) {
  out.release();
  WeightRecord r{};
  if (!cursor.peek(&r, kWeightHeaderBytes)) return -1;
  int64_t header, payload;
  const bool known = kind_sizes(r.kind, r.count, &header, &payload);
  if (r.count < 0 || r.byte_count < header || static_cast<uint64_t>(r.byte_count) > cursor.remaining()) {
    return -1;
  }
  const unsigned char* rec = cursor.pos;
  if (!known) {
    cursor.skip(static_cast<size_t>(r.byte_count));
    return 0;
  }
  // Spare bytes after the payload are accepted: three int16 values need 26 bytes, and a record of
  // 28 passes and is skipped whole.
  if (header + payload > r.byte_count) return -1;
  // The peek took 12 bytes; this copy adds q and mult for the 20-byte headers, in bounds because
  // byte_count covers the header.
  std::memcpy(&r, rec, static_cast<size_t>(header));
  const unsigned char* p = rec + header;
  switch (r.kind) {
    case WEIGHT_FLOAT32: out = copy_or_view(p, r, ELEM_FLOAT32, alignof(float), share); break;
    case WEIGHT_HALF: out = widen_halves(p, r.count); break;
    case WEIGHT_CODEBOOK: out = decode_codebook(p, r.count); break;
    case WEIGHT_INT16: out = copy_or_view(p, r, ELEM_INT16, alignof(int16_t), share); break;
    case WEIGHT_INT8: out = copy_or_view(p, r, ELEM_INT8, 1, share); break;
  }
  if (r.count > 0 && out.empty()) return -100;
  cursor.skip(static_cast<size_t>(r.byte_count));
  return 0;
}

Tensor read_weight_record_mem(MemCursor& cursor, int share) {
  Tensor t;
  read_weight_record_mem(cursor, share, t);
  return t;
}

Tensor read_weight_record_mem(const unsigned char** cursor, int share) {
  MemCursor c(*cursor);
  Tensor t = read_weight_record_mem(c, share);
  *cursor = c.pos;
  return t;
}

// After a failure the file position stays where reading stopped, unlike the memory form's cursor.
int read_weight_record(FILE* file, Tensor& out) {
  out.release();
  int32_t byte_count;
  if (std::fread(&byte_count, 4, 1, file) != 1 || byte_count < static_cast<int32_t>(kWeightHeaderBytes)) {
    return -1;
  }
  if (static_cast<uint64_t>(byte_count) - 4 > bytes_left(file)) return -1;
  // The buffer also grows only with what arrives, for streams whose length
  // is not known.
  std::vector<unsigned char> buf;
  try {
    const size_t want = static_cast<size_t>(byte_count);
    // The length field goes back in front, since the memory reader expects the whole record. A
    // 100,000-byte record then grows the buffer from 4 to 65,540 to 100,000 bytes.
    buf.resize(4);
    std::memcpy(buf.data(), &byte_count, 4);
    while (buf.size() < want) {
      size_t chunk = want - buf.size() < 65536 ? want - buf.size() : 65536;
      size_t at = buf.size();
      buf.resize(at + chunk);
      size_t got = std::fread(buf.data() + at, 1, chunk, file);
      if (got != chunk) return -1;
    }
  } catch (const std::bad_alloc&) {
    return -100;
  }
  MemCursor c(buf.data(), buf.size());
  // share is 0 because buf dies on return and a view into it would dangle.
  return read_weight_record_mem(c, 0, out);
}

Tensor read_weight_record(FILE* file) {
  Tensor t;
  read_weight_record(file, t);
  return t;
}

}  // namespace fv
