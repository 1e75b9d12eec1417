#include "etcd/internal/WireEncoding.h"

#include <openssl/evp.h>

#include <climits>

namespace ZUV {
namespace Settings {
namespace EtcdWire {

namespace {

// The largest input whose base64 text still fits OpenSSL's int lengths.
constexpr std::size_t kMaxEncodable = static_cast<std::size_t>(INT_MAX) / 4 * 3;

// A character of the standard base64 alphabet ('=' is not one).
bool IsBase64Character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

bool EncodeBase64(const std::string& in, std::string& out) {
  if (in.size() > kMaxEncodable) {
    return false;
  }
  // Four characters for every three bytes begun, and OpenSSL's closing NUL.
  std::string text(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int length =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                      reinterpret_cast<const unsigned char*>(in.data()),
                      static_cast<int>(in.size()));
  if (length < 0) {
    return false;
  }
  text.resize(static_cast<std::size_t>(length));
  out.swap(text);
  return true;
}

bool DecodeBase64(const std::string& in, std::string& out) {
  if (in.empty()) {
    out.clear();
    return true;
  }
  if (in.size() % 4 != 0 || in.size() > static_cast<std::size_t>(INT_MAX)) {
    return false;
  }
  // OpenSSL reads '=' as zero bits wherever it stands and skips blanks at
  // either end, so the text is checked here first: only alphabet
  // characters, then at most two '=' that end it.
  std::size_t padding = 0;
  if (in[in.size() - 1] == '=') {
    ++padding;
    if (in[in.size() - 2] == '=') {
      ++padding;
    }
  }
  for (std::size_t i = 0; i < in.size() - padding; ++i) {
    if (!IsBase64Character(in[i])) {
      return false;
    }
  }
  // OpenSSL decodes whole groups of four and counts the bytes that padding
  // stands for as output; they are dropped below.
  std::string bytes(in.size() / 4 * 3, '\0');
  const int length =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                      reinterpret_cast<const unsigned char*>(in.data()),
                      static_cast<int>(in.size()));
  if (length < 0 || static_cast<std::size_t>(length) != bytes.size()) {
    return false;
  }
  bytes.resize(bytes.size() - padding);
  out.swap(bytes);
  return true;
}

std::string PrefixRangeEnd(const std::string& prefix) {
  std::string end = prefix;
  while (!end.empty()) {
    const auto last = static_cast<unsigned char>(end.back());
    if (last < 0xFF) {
      end.back() = static_cast<char>(last + 1);
      return end;
    }
    end.pop_back();
  }
  // Not a braced list: that would make the two bytes 0x01 0x00.
  std::string everything(1, '\0');
  return everything;
}

std::string JsonQuote(const std::string& text) {
  std::size_t size = 2;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    size += c == '"' || c == '\\' ? 2 : byte < 0x20 ? 6 : 1;
  }
  std::string quoted;
  quoted.reserve(size);
  quoted += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (byte < 0x20) {
      static const char kHex[] = "0123456789abcdef";
      quoted += "\\u00";
      quoted += kHex[byte >> 4];
      quoted += kHex[byte & 0xF];
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  return quoted;
}

bool ReadInt64(const nlohmann::json& field, std::int64_t& number) {
  if (field.is_number_unsigned()) {
    // Held apart from the signed ones: one above INT64_MAX would wrap.
    const auto value = field.get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(INT64_MAX)) {
      return false;
    }
    number = static_cast<std::int64_t>(value);
    return true;
  }
  if (field.is_number_integer()) {
    number = field.get<std::int64_t>();
    return true;
  }
  if (!field.is_string()) {
    return false;
  }
  // Decimal digits with an optional '-' in front, nothing else: no blanks,
  // no '+', no value outside the 64-bit range.
  const auto& text = field.get_ref<const std::string&>();
  const bool negative = !text.empty() && text[0] == '-';
  const std::size_t first = negative ? 1 : 0;
  if (text.size() == first) {
    return false;
  }
  std::uint64_t magnitude = 0;
  const std::uint64_t limit = negative
                                  ? static_cast<std::uint64_t>(INT64_MAX) + 1
                                  : static_cast<std::uint64_t>(INT64_MAX);
  for (std::size_t i = first; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return false;
    }
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    if (magnitude > (limit - digit) / 10) {
      return false;
    }
    magnitude = magnitude * 10 + digit;
  }
  if (!negative) {
    number = static_cast<std::int64_t>(magnitude);
  } else if (magnitude == limit) {
    number = INT64_MIN;
  } else {
    number = -static_cast<std::int64_t>(magnitude);
  }
  return true;
}

bool ReadFlag(const nlohmann::json& object, const char* name, bool fallback,
              bool& value) {
  const auto field = object.find(name);
  if (field == object.end() || field->is_null()) {
    value = fallback;
    return true;
  }
  if (!field->is_boolean()) {
    return false;
  }
  value = field->get<bool>();
  return true;
}

bool ReadString(const nlohmann::json& object, const char* name,
                const std::string& fallback, std::string& value) {
  const auto field = object.find(name);
  if (field == object.end() || field->is_null()) {
    value = fallback;
    return true;
  }
  if (!field->is_string()) {
    return false;
  }
  value = field->get_ref<const std::string&>();
  return true;
}

bool ReadBytes(const nlohmann::json& object, const char* name,
               std::string& bytes) {
  const auto field = object.find(name);
  if (field == object.end() || field->is_null()) {
    bytes.clear();
    return true;
  }
  if (!field->is_string()) {
    return false;
  }
  return DecodeBase64(field->get_ref<const std::string&>(), bytes);
}

}  // namespace EtcdWire
}  // namespace Settings
}  // namespace ZUV
