/*
 * Builds the sign-in request, takes the token from the reply and wipes secrets once they are used.
 * A SignInSession takes the password out of the options when constructed and keeps it, so that
 * SignIn can be repeated after a token is refused. The sending itself is left to the caller's
 * exchange.
 */
#include "etcd/internal/SignIn.h"

#include <openssl/crypto.h>

#include "etcd/internal/WireEncoding.h"

namespace ZUV {
namespace Settings {
namespace EtcdWire {

void Wipe(std::string& secret) {
  if (!secret.empty()) {
    // Must come before clear(), which resets the length without overwriting the bytes.
    OPENSSL_cleanse(secret.data(), secret.size());
  }
  secret.clear();
}

std::string AuthenticateBody(const std::string& user,
                             const std::string& password) {
  std::string name = JsonQuote(user);
  std::string secret = JsonQuote(password);
  static constexpr char kOpen[] = "{\"name\":";
  static constexpr char kPassword[] = ",\"password\":";
  std::string body;
  // Each "- 1" drops a literal's terminating null; the last 1 is the closing brace. User a and
  // password b give 8 + 3 + 12 + 3 + 1 = 27.
  body.reserve(sizeof kOpen - 1 + name.size() + sizeof kPassword - 1 +
               secret.size() + 1);
  body += kOpen;
  body += name;
  body += kPassword;
  body += secret;
  body += '}';
  Wipe(secret);
  return body;
}

bool TakeToken(const nlohmann::json& reply, std::string& token) {
  const auto field = reply.find("token");
  if (field == reply.end() || !field->is_string() ||
      field->get_ref<const std::string&>().empty()) {
    return false;
  }
  token = field->get<std::string>();
  return true;
}

SignInSession::SignInSession(EtcdOptions& options) : user_(options.user) {
  if (!user_.empty()) {
    password_ = options.password;
  }
  // Wiped in place rather than swapped out: a short password sits inside
  // the string object itself, which a swap would leave holding it.
  Wipe(options.password);
}

SignInSession::~SignInSession() {
  Wipe(password_);
  Wipe(token_);
}

bool SignInSession::SignIn(const Exchange& exchange) {
  Wipe(token_);
  std::string body = AuthenticateBody(user_, password_);
  nlohmann::json reply;
  const bool accepted = exchange(body, reply);
  Wipe(body);
  const bool signedIn = accepted && TakeToken(reply, token_);
  const auto field = reply.find("token");
  if (field != reply.end() && field->is_string()) {
    // TakeToken made a copy, so the reply's own string is wiped too, through a reference, even
    // when the exchange failed.
    Wipe(field->get_ref<std::string&>());
  }
  return signedIn;
}

}  // namespace EtcdWire
}  // namespace Settings
}  // namespace ZUV
