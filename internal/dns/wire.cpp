#include "internal/dns/wire.hpp"

#include <algorithm>
#include <cstring>

#include "internal/dns/proxy_sizing.hpp"

namespace torvane::dns {
namespace {

constexpr uint16_t kTypeOPT = 41;
constexpr size_t kRRFixed = 10;  // type, class, TTL, data length

uint16_t rd16(std::span<const uint8_t> m, size_t off) { return static_cast<uint16_t>((m[off] << 8) | m[off + 1]); }
void wr16(Bytes& m, size_t off, uint16_t v) {
  m[off] = static_cast<uint8_t>(v >> 8);
  m[off + 1] = static_cast<uint8_t>(v);
}

constexpr size_t kMaxNameLen = 255;  // a name's octets once its pointers are followed

uint32_t rd32(std::span<const uint8_t> m, size_t off) { return (uint32_t{rd16(m, off)} << 16) | rd16(m, off + 2); }

// The offset after the name at `off`, or nullopt when it runs out of the message, is longer
// than a name may be, or carries a pointer where `pointers` is false. A compression pointer
// must point back past the header, and what it points at must end before the pointer: a
// name read through one never reaches the record it is in or a later one, which the edits
// here may drop. No name may read the fixed fields of an OPT record (`opt`, when one was
// seen), the bytes the edits change. So no edit can change how another name reads. The
// pointers are followed, so the name is checked whole as ldns reads it; each one narrows
// the bytes left to read, so the walk ends. `lowest` keeps the lowest offset a pointer
// pointed at.
std::optional<size_t> skipName(std::span<const uint8_t> m, size_t off, size_t opt, bool pointers = true,
                               size_t* lowest = nullptr) {
  std::optional<size_t> after;
  size_t length = 0;
  size_t bound = m.size();  // once a pointer is followed: the pointer's offset
  for (;;) {
    if (off >= bound) return std::nullopt;
    uint8_t len = m[off];
    bool pointer = (len & 0xc0) == 0xc0;
    if (!pointer && (len & 0xc0) != 0) return std::nullopt;
    size_t read = pointer ? 2 : 1 + size_t{len};  // the bytes this step reads
    if (off + read > bound) return std::nullopt;
    if (opt != 0 && off < opt + kRRFixed && off + read > opt) return std::nullopt;
    if (pointer) {
      if (!pointers) return std::nullopt;
      size_t target = ((size_t{len} & 0x3f) << 8) | m[off + 1];
      if (target < kHeaderLen || target >= off) return std::nullopt;
      if (!after) after = off + 2;
      if (lowest != nullptr) *lowest = std::min(*lowest, target);
      bound = off;
      off = target;
      continue;
    }
    length += 1 + size_t{len};
    if (length > kMaxNameLen) return std::nullopt;
    if (len == 0) return after ? *after : off + 1;
    off += 1 + size_t{len};
  }
}

// Two questions (name, type, class) that differ at most in the letter case of the name.
bool sameQuestion(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size() || a.size() < 4) return false;
  size_t name = a.size() - 4;
  for (size_t i = 0; i < name; i++) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return std::equal(a.begin() + static_cast<ptrdiff_t>(name), a.end(), b.begin() + static_cast<ptrdiff_t>(name));
}

// Whether a record's data has exactly the form of its type, for the types nearly every
// answer is made of. ldns reads record data field by field as the type says, and for data
// of another form it may read the message other than its record lengths say; such a
// message, and any record of another type, is left to ldns.
bool plainRecordData(std::span<const uint8_t> m, uint16_t type, size_t start, size_t len, size_t opt, size_t* lowest) {
  size_t end = start + len;
  auto nameThenEnd = [&](size_t at) {
    auto n = skipName(m, at, opt, true, type == 39 ? lowest : nullptr);
    return n && *n == end;
  };
  switch (type) {
    case 1: return len == 4;    // A
    case 28: return len == 16;  // AAAA
    case 2:                     // NS
    case 5:                     // CNAME
    case 12:                    // PTR
    case 39:                    // DNAME
      return len > 0 && nameThenEnd(start);
    case 15: return len > 2 && nameThenEnd(start + 2);  // MX
    case 16: {                                         // TXT
      size_t at = start;
      while (at < end) at += 1 + size_t{m[at]};
      return len > 0 && at == end;
    }
    case 6: {  // SOA
      auto mname = skipName(m, start, opt);
      auto rname = mname ? skipName(m, *mname, opt) : std::nullopt;
      return rname && *rname + 20 == end;
    }
    case kTypeOPT: return true;
    default: return false;
  }
}

constexpr uint8_t kOPTRecord[] = {0, 0, kTypeOPT, kEDNSSize >> 8, kEDNSSize & 0xff, 0, 0, 0, 0, 0, 0};

}  // namespace

std::optional<wireLayout> walkMessage(std::span<const uint8_t> m) {
  if (m.size() < kHeaderLen) return std::nullopt;
  wireLayout l;
  for (int i = 0; i < 4; i++) l.counts[i] = rd16(m, 4 + 2 * size_t(i));
  size_t off = kHeaderLen;
  for (unsigned i = 0; i < l.counts[0]; i++) {
    auto n = skipName(m, off, 0, false);
    if (!n || *n + 4 > m.size()) return std::nullopt;
    off = *n + 4;
    if (i == 0) l.questionEnd = off;
  }
  size_t records = size_t{l.counts[1]} + l.counts[2] + l.counts[3];
  size_t lowest = m.size();
  size_t additionalFrom = size_t{l.counts[1]} + l.counts[2];
  for (size_t i = 0; i < records; i++) {
    size_t start = off;
    auto n = skipName(m, off, l.optFixed);
    if (!n || *n + kRRFixed > m.size()) return std::nullopt;
    size_t fixed = *n;
    off = fixed + kRRFixed + rd16(m, fixed + 8);
    if (off > m.size()) return std::nullopt;
    if (!plainRecordData(m, rd16(m, fixed), fixed + kRRFixed, rd16(m, fixed + 8), l.optFixed, &lowest)) {
      return std::nullopt;
    }
    if (rd16(m, fixed) != kTypeOPT) {
      uint32_t ttl = rd32(m, fixed + 4);
      if (!l.anyTTL || ttl < l.minTTL) l.minTTL = ttl;
      l.anyTTL = true;
      continue;
    }
    if (i < additionalFrom) {
      l.optElsewhere = true;
      continue;
    }
    if (l.optCount++ == 0) {
      l.optStart = start;
      l.optFixed = fixed;
      l.optLast = i + 1 == records;
    }
  }
  l.end = off;
  l.dnameIntoQuestion = l.counts[0] > 0 && lowest < l.questionEnd;
  return l;
}

std::optional<Bytes> upstreamQueryWire(std::span<const uint8_t> clientQuery, uint16_t id) {
  auto l = walkMessage(clientQuery);
  if (!l) return std::nullopt;
  return upstreamQueryWire(clientQuery, *l, id);
}

std::optional<Bytes> upstreamQueryWire(std::span<const uint8_t> clientQuery, const wireLayout& l, uint16_t id) {
  if (l.optCount > 1 || l.optElsewhere) return std::nullopt;
  if (l.optCount == 0 && l.counts[3] == 0xffff) return std::nullopt;
  Bytes out;
  out.reserve(l.end + (l.optCount == 0 ? sizeof kOPTRecord : 0));
  out.assign(clientQuery.begin(), clientQuery.begin() + static_cast<ptrdiff_t>(l.end));
  wr16(out, 0, id);
  if (l.optCount == 1) {
    wr16(out, l.optFixed + 2, kEDNSSize);
    return out;
  }
  out.insert(out.end(), std::begin(kOPTRecord), std::end(kOPTRecord));
  wr16(out, 10, static_cast<uint16_t>(l.counts[3] + 1));
  return out;
}

std::optional<Bytes> fitReplyWire(std::span<const uint8_t> clientQuery, std::span<const uint8_t> reply,
                                  bool clientEDNS, bool clientDO, size_t limit) {
  auto q = walkMessage(clientQuery);
  auto r = walkMessage(reply);
  if (!q || !r) return std::nullopt;
  return fitReplyWire(clientQuery, *q, reply, *r, clientEDNS, clientDO, limit);
}

std::optional<Bytes> fitReplyWire(std::span<const uint8_t> clientQuery, const wireLayout& q,
                                  std::span<const uint8_t> reply, const wireLayout& r, bool clientEDNS, bool clientDO,
                                  size_t limit) {
  if (q.counts[0] != 1 || r.counts[0] != 1 || r.optCount > 1 || r.optElsewhere) return std::nullopt;
  // The client's spelling replaces the upstream's in place: the same labels, so every
  // compression pointer still reads a whole name.
  size_t qlen = q.questionEnd - kHeaderLen;
  auto clientQuestion = clientQuery.subspan(kHeaderLen, qlen);
  auto replyQuestion = reply.subspan(kHeaderLen, r.questionEnd - kHeaderLen);
  if (!sameQuestion(clientQuestion, replyQuestion)) return std::nullopt;
  // Names that point into the question read the client's spelling from then on. ldns
  // compresses every name of the records it knows against the question, so they read the
  // client's spelling in its copy too; but not a DNAME's target, which keeps the upstream's.
  if (r.dnameIntoQuestion && !std::ranges::equal(clientQuestion, replyQuestion)) return std::nullopt;
  Bytes out;
  out.reserve(r.end + (clientEDNS && r.optCount == 0 ? sizeof kOPTRecord : 0));
  out.assign(reply.begin(), reply.begin() + static_cast<ptrdiff_t>(r.end));
  out[0] = clientQuery[0];
  out[1] = clientQuery[1];
  out[3] &= static_cast<uint8_t>(~0x40);  // the reserved bit, which messages built by ldns never carry
  std::memcpy(out.data() + kHeaderLen, clientQuery.data() + kHeaderLen, qlen);
  if (clientEDNS) {
    if (r.optCount == 1) {
      wr16(out, r.optFixed + 2, kEDNSSize);
      if (!clientDO) out[r.optFixed + 6] &= 0x7f;
    } else {
      if (r.counts[3] == 0xffff) return std::nullopt;
      out.insert(out.end(), std::begin(kOPTRecord), std::end(kOPTRecord));
      wr16(out, 10, static_cast<uint16_t>(r.counts[3] + 1));
    }
  } else if (r.optCount == 1) {
    if (!r.optLast) return std::nullopt;
    unsigned full = (unsigned{out[r.optFixed + 4]} << 4) | (out[3] & 0x0f);
    if (full > 15) out[3] = static_cast<uint8_t>((out[3] & 0xf0) | 2);  // SERVFAIL
    out.resize(r.optStart);
    wr16(out, 10, static_cast<uint16_t>(r.counts[3] - 1));
  }
  if (out.size() > limit) return std::nullopt;
  return out;
}

std::optional<wireLayout> plainAnswer(std::span<const uint8_t> clientQuery, std::span<const uint8_t> reply) {
  auto q = walkMessage(clientQuery);
  if (!q) return std::nullopt;
  return plainAnswer(clientQuery, *q, reply);
}

std::optional<wireLayout> plainAnswer(std::span<const uint8_t> clientQuery, const wireLayout& q,
                                      std::span<const uint8_t> reply) {
  // The cheap refusals first: an error code or truncation needs no walk.
  if (reply.size() < kHeaderLen || (reply[2] & 0x02) != 0 || (reply[3] & 0x0f) != 0) return std::nullopt;
  auto r = walkMessage(reply);
  if (q.counts[0] != 1 || !r || r->counts[0] != 1 || r->optCount > 1 || r->optElsewhere) return std::nullopt;
  if (r->optCount == 1 && reply[r->optFixed + 4] != 0) return std::nullopt;    // an extended code
  if (!sameQuestion(clientQuery.subspan(kHeaderLen, q.questionEnd - kHeaderLen),
                    reply.subspan(kHeaderLen, r->questionEnd - kHeaderLen))) {
    return std::nullopt;
  }
  return r;
}

std::optional<std::string> wireQuestionKey(std::span<const uint8_t> m, const wireLayout& l) {
  if (l.counts[0] == 0) return std::nullopt;
  std::string key;
  key.reserve(l.questionEnd - kHeaderLen + 12);
  size_t off = kHeaderLen;
  // The question's name carries no pointer (the walk refused them there).
  for (; m[off] != 0; off += 1 + size_t{m[off]}) {
    for (size_t j = off + 1; j <= off + m[off]; j++) {
      if (!plainNameOctet(m[j])) return std::nullopt;
      key.push_back(static_cast<char>(asciiLower(m[j])));
    }
    key.push_back('.');
  }
  if (key.empty()) key.push_back('.');
  key.push_back('|');
  key += std::to_string(rd16(m, off + 1));
  key.push_back('|');
  key += std::to_string(rd16(m, off + 3));
  return key;
}

}  // namespace torvane::dns
