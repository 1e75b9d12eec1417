// Internal to the etcd component (not installed): how keys, values and
// numbers travel in etcd's HTTP/JSON gateway. Keys and values are base64
// inside small JSON bodies; revisions and counts are decimal strings. Every
// function reports malformed input through its result and never throws for
// what a server sends.
#ifndef ZUV_SETTINGS_ETCD_INTERNAL_WIREENCODING_H
#define ZUV_SETTINGS_ETCD_INTERNAL_WIREENCODING_H

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace ZUV {
namespace Settings {
namespace EtcdWire {

// Base64 through OpenSSL. Encode fails only for an input too large for
// OpenSSL's int lengths; Decode fails on malformed text: a length that is
// not a multiple of four, a character outside the standard alphabet, or an
// '=' anywhere but as one or two padding characters at the end. `out` is
// written only on success.
bool EncodeBase64(const std::string& in, std::string& out);
bool DecodeBase64(const std::string& in, std::string& out);

// The end of etcd's key range holding every key that begins with `prefix`:
// the prefix with its last byte below 0xFF increased by one and what follows
// it dropped. A prefix of no such byte (the empty one included) has no end:
// "\0", which etcd reads as "every key from here on".
std::string PrefixRangeEnd(const std::string& prefix);

// `text` as a JSON string literal, quotes included. Bytes outside ASCII are
// passed through; control characters are escaped. The result is built in
// one allocation of its final size, so that quoting a secret leaves no
// partial copy behind in memory given back to the allocator.
std::string JsonQuote(const std::string& text);

// A 64-bit integer as the gateway renders it: a JSON string of decimal
// digits (a '-' in front at most), or a JSON integer, within the range of
// std::int64_t. False for anything else, blanks and '+' included (the
// caller's number untouched).
bool ReadInt64(const nlohmann::json& field, std::int64_t& number);
// A base64 field of a JSON object, decoded. A missing field is the empty
// byte string (the gateway leaves out empty fields).
bool ReadBytes(const nlohmann::json& object, const char* name,
               std::string& bytes);

// A boolean or string field of a JSON object. A missing (or null) field
// gives `fallback`; a field of another type is malformed: false, with
// `value` untouched.
bool ReadFlag(const nlohmann::json& object, const char* name, bool fallback,
              bool& value);
bool ReadString(const nlohmann::json& object, const char* name,
                const std::string& fallback, std::string& value);

}  // namespace EtcdWire
}  // namespace Settings
}  // namespace ZUV

#endif  // ZUV_SETTINGS_ETCD_INTERNAL_WIREENCODING_H
