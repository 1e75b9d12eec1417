// Internal to the etcd component (not installed): etcd's own
// authentication, shared by EtcdSettings and EtcdWatcher. A session holds
// the one copy of the password an object keeps, and the token it bought;
// both are wiped here and nowhere else.
#ifndef ZUV_SETTINGS_ETCD_INTERNAL_SIGNIN_H
#define ZUV_SETTINGS_ETCD_INTERNAL_SIGNIN_H

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "etcd/EtcdOptions.h"

namespace ZUV {
namespace Settings {
namespace EtcdWire {

// Overwrites a buffer that held a secret, in a way the compiler does not
// drop, and empties it.
void Wipe(std::string& secret);

// The body of an authentication request ({"name":..., "password":...}),
// built in one allocation of its final size so that no partial copy of the
// password is left in memory given back to the allocator.
std::string AuthenticateBody(const std::string& user,
                             const std::string& password);

// The token of an authentication reply: false, `token` untouched, when the
// reply holds no non-empty string "token".
bool TakeToken(const nlohmann::json& reply, std::string& token);

// The credentials of one client object and the token they bought.
class SignInSession {
 public:
  // Posts the body to "/v3/auth/authenticate" of some member; true with
  // the member's reply when it accepted the request.
  using Exchange =
      std::function<bool(const std::string& body, nlohmann::json& reply)>;

  // Takes the credentials out of `options`: its password is wiped there,
  // so that the session holds the object's only copy (none at all when
  // `user` is empty: no sign-in is needed then).
  explicit SignInSession(EtcdOptions& options);
  // Wipes the password and the token.
  ~SignInSession();
  SignInSession(const SignInSession&) = delete;
  SignInSession& operator=(const SignInSession&) = delete;

  // Whether the cluster is asked with a token at all.
  bool Required() const { return !user_.empty(); }
  bool HasToken() const { return !token_.empty(); }
  // The token to send; empty before a sign-in or after Forget.
  const std::string& Token() const { return token_; }
  // Drops a token that a member refused.
  void Forget() { Wipe(token_); }

  // Wipes the old token and signs in again through `exchange`; the body
  // that carried the password is wiped before this returns. False, with no
  // token, when the sign-in failed.
  bool SignIn(const Exchange& exchange);

 private:
  std::string user_;
  std::string password_;
  std::string token_;
};

}  // namespace EtcdWire
}  // namespace Settings
}  // namespace ZUV

#endif  // ZUV_SETTINGS_ETCD_INTERNAL_SIGNIN_H
