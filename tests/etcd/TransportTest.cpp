// The transport's judgement of an exchange, without a server: which
// outcomes let a request go on to another member (a write only when it
// certainly was not taken), the reason each one is reported as, and which
// endpoints are refused as plain text.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "etcd/internal/SignIn.h"
#include "etcd/internal/Transport.h"

namespace ZUV {
namespace Settings {
namespace EtcdWire {
namespace {

// One row pairs the outcome of a transfer with the conclusions it must lead to. Reads and writes
// have separate expected failures because one verdict can be reported in two ways: MaybeTaken is
// Unreachable for a read but OutcomeUnknown for a write.
struct JudgeCase {
  const char* name;
  CURLcode code;
  // The HTTP status; 0 in each row whose code is a libcurl error, since no answer arrived.
  long status;
  // Decides between rows that share a libcurl code: CURLE_OPERATION_TIMEDOUT is NotTaken when
  // nothing was sent and MaybeTaken once the request had gone out.
  bool sent;
  // The code alone does not tell a rejected certificate from a broken connection: CURLE_RECV_ERROR
  // with a TLS alert in this text is Unusable, with "Connection reset by peer" it is MaybeTaken.
  const char* error;  // libcurl's error text
  // Separates answers of equal status: 503 with "no leader" is NotTaken, 503 with "request timed
  // out" is MaybeTaken.
  const char* body;
  Verdict verdict;
  EtcdFailure readFailure;
  EtcdFailure writeFailure;
};

class TransportJudgeTest : public ::testing::TestWithParam<JudgeCase> {};

// Runs a row through Judge, then feeds the resulting verdict to FailureOf and MaySendAgain, so a
// wrong verdict can make the later checks fail as well.
TEST_P(TransportJudgeTest, VerdictDecidesWhetherTheRequestMayBeSentAgain) {
  const JudgeCase& param = GetParam();
  TransferResult result;
  result.code = param.code;
  result.status = param.status;
  result.sent = param.sent;
  result.error = param.error;
  // Starts as JSON null, so the is_object() check at the end shows that Judge itself filled it in.
  nlohmann::json reply;
  const Verdict verdict = Judge(result, param.body, reply);
  // Compared as int so that a mismatch is printed as two plain numbers.
  EXPECT_EQ(static_cast<int>(verdict), static_cast<int>(param.verdict));
  EXPECT_EQ(static_cast<int>(FailureOf(verdict, /*write=*/false)),
            static_cast<int>(param.readFailure));
  EXPECT_EQ(static_cast<int>(FailureOf(verdict, /*write=*/true)),
            static_cast<int>(param.writeFailure));
  // A write goes on only when it certainly was not taken; a read also
  // when it may have been.
  EXPECT_EQ(MaySendAgain(verdict, /*write=*/true),
            verdict == Verdict::NotTaken);
  // Both expectations are derived from the verdict, not from a column of the table. MaybeTaken
  // gives true here and false for a write; TokenExpired gives false for both, so a request refused
  // for its token is not simply passed on to another member.
  EXPECT_EQ(MaySendAgain(verdict, /*write=*/false),
            verdict == Verdict::NotTaken || verdict == Verdict::MaybeTaken);
  // Only an Ok verdict promises a parsed object; for the others the content of reply is left open.
  if (verdict == Verdict::Ok) {
    EXPECT_TRUE(reply.is_object());
  }
}

constexpr EtcdFailure kNone = EtcdFailure::None;
constexpr EtcdFailure kUnreachable = EtcdFailure::Unreachable;
// Appears in the table only as a write's failure: a read cut short has changed nothing, while a
// write cut short may have been applied.
constexpr EtcdFailure kUnknown = EtcdFailure::OutcomeUnknown;
constexpr EtcdFailure kRefused = EtcdFailure::Refused;
constexpr EtcdFailure kUnauthenticated = EtcdFailure::Unauthenticated;

// Some rows look contradictory. A refused connection with sent true means an earlier attempt had
// already gone out, so the last error proves nothing about it. Under TLS 1.3 a client can finish
// its handshake and send before the server rejects its certificate, so that alert arrives as a
// read error. A body that is not JSON is judged by status: 502 leaves the outcome open, 404 is a
// refusal. A refused token and a wrong password get different verdicts, yet both are reported as
// Unauthenticated.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, TransportJudgeTest,
    ::testing::Values(
        JudgeCase{"Answered", CURLE_OK, 200, true, "", R"({"header":{}})",
                  Verdict::Ok, kNone, kNone},
        JudgeCase{"ConnectionRefused", CURLE_COULDNT_CONNECT, 0, false,
                  "Connection refused", "", Verdict::NotTaken, kUnreachable,
                  kUnreachable},
        JudgeCase{"ConnectTimedOut", CURLE_OPERATION_TIMEDOUT, 0, false,
                  "Connection timed out", "", Verdict::NotTaken, kUnreachable,
                  kUnreachable},
        JudgeCase{"TimedOutAfterSending", CURLE_OPERATION_TIMEDOUT, 0, true,
                  "Operation timed out", "", Verdict::MaybeTaken, kUnreachable,
                  kUnknown},
        JudgeCase{"CutAfterSending", CURLE_GOT_NOTHING, 0, true,
                  "Empty reply from server", "", Verdict::MaybeTaken,
                  kUnreachable, kUnknown},
        JudgeCase{"RetriedOnAFreshConnectionThatWasRefused",
                  CURLE_COULDNT_CONNECT, 0, true, "Connection refused", "",
                  Verdict::MaybeTaken, kUnreachable, kUnknown},
        JudgeCase{"HandshakeFailed", CURLE_SSL_CONNECT_ERROR, 0, false,
                  "OpenSSL: wrong version number", "", Verdict::NotTaken,
                  kUnreachable, kUnreachable},
        JudgeCase{"CertificateDoesNotVerify", CURLE_PEER_FAILED_VERIFICATION, 0,
                  false, "", "", Verdict::Unusable, kRefused, kRefused},
        JudgeCase{"ClientCertificateRequiredTls13", CURLE_RECV_ERROR, 0, true,
                  "OpenSSL SSL_read: error:0A00045C:SSL routines::tlsv13 "
                  "alert certificate required, errno 0",
                  "", Verdict::Unusable, kRefused, kRefused},
        JudgeCase{"BadCertificateTls13", CURLE_RECV_ERROR, 0, true,
                  "OpenSSL SSL_read: error:0A000412:SSL routines::sslv3 "
                  "alert bad certificate, errno 0",
                  "", Verdict::Unusable, kRefused, kRefused},
        JudgeCase{"BadCertificateTls12", CURLE_SSL_CONNECT_ERROR, 0, false,
                  "error:0A000412:SSL routines::sslv3 alert bad certificate",
                  "", Verdict::Unusable, kRefused, kRefused},
        JudgeCase{"ReadErrorWithoutAnAlert", CURLE_RECV_ERROR, 0, true,
                  "Connection reset by peer", "", Verdict::MaybeTaken,
                  kUnreachable, kUnknown},
        JudgeCase{"NoLeader", CURLE_OK, 503, true, "",
                  R"({"error":"etcdserver: no leader","code":14})",
                  Verdict::NotTaken, kUnreachable, kUnreachable},
        JudgeCase{"ProposalDropped", CURLE_OK, 500, true, "",
                  R"({"error":"raft proposal dropped","code":2})",
                  Verdict::NotTaken, kUnreachable, kUnreachable},
        JudgeCase{"RequestTimedOut", CURLE_OK, 503, true, "",
                  R"({"error":"etcdserver: request timed out","code":14})",
                  Verdict::MaybeTaken, kUnreachable, kUnknown},
        JudgeCase{"LeaderChanged", CURLE_OK, 503, true, "",
                  R"({"error":"etcdserver: leader changed","code":14})",
                  Verdict::MaybeTaken, kUnreachable, kUnknown},
        JudgeCase{"ProxyErrorPage", CURLE_OK, 502, true, "",
                  "<html>Bad Gateway</html>", Verdict::MaybeTaken, kUnreachable,
                  kUnknown},
        JudgeCase{"NotJsonBelow500", CURLE_OK, 404, true, "", "not found",
                  Verdict::Refused, kRefused, kRefused},
        JudgeCase{"TooLarge", CURLE_OK, 400, true, "",
                  R"({"error":"etcdserver: request is too large","code":3})",
                  Verdict::Refused, kRefused, kRefused},
        JudgeCase{"PermissionDenied", CURLE_OK, 403, true, "",
                  R"({"error":"etcdserver: permission denied","code":7})",
                  Verdict::Refused, kRefused, kRefused},
        JudgeCase{"TokenRefused", CURLE_OK, 401, true, "",
                  R"({"error":"etcdserver: invalid auth token","code":16})",
                  Verdict::TokenExpired, kUnauthenticated, kUnauthenticated},
        JudgeCase{"WrongPassword", CURLE_OK, 400, true, "",
                  R"({"error":"etcdserver: authentication failed, invalid )"
                  R"(user ID or password","code":3})",
                  Verdict::Unauthenticated, kUnauthenticated, kUnauthenticated},
        JudgeCase{"NoUserGiven", CURLE_OK, 400, true, "",
                  R"({"error":"etcdserver: user name is empty","code":3})",
                  Verdict::Unauthenticated, kUnauthenticated,
                  kUnauthenticated}),
    [](const ::testing::TestParamInfo<JudgeCase>& caseInfo) {
      // GoogleTest needs names that are unique within the suite and made of letters and digits, so
      // a new row must keep to that form.
      return std::string(caseInfo.param.name);
    });

// One endpoint with the options that decide whether it may be used without TLS.
struct PlaintextCase {
  const char* name;
  std::string endpoint;
  bool tlsOption;
  bool user;
  bool allowPlaintextCredentials;
  // Expected for this row's endpoint only; the https endpoint beside it must stay accepted.
  bool refused;
};

class TransportPlaintextTest : public ::testing::TestWithParam<PlaintextCase> {
};

// The result holds one flag per endpoint, in the order of options.endpoints.
TEST_P(TransportPlaintextTest, PlainTextIsRefusedWhereSecretsWouldTravel) {
  const PlaintextCase& param = GetParam();
  EtcdOptions options;
  // The https entry is a control: it shows that refusing one endpoint does not spill over to its
  // neighbour.
  options.endpoints = {"https://etcd.example.org:2379", param.endpoint};
  // A TLS option signals that TLS is wanted, so any plain endpoint is then refused, even on
  // loopback and even with allowPlaintextCredentials set.
  if (param.tlsOption) options.caFile = "/ca.pem";
  if (param.user) options.user = "app";
  options.allowPlaintextCredentials = param.allowPlaintextCredentials;
  EXPECT_EQ(PlaintextRefused(options),
            (std::vector<bool>{false, param.refused}));
}

INSTANTIATE_TEST_SUITE_P(
    Endpoints, TransportPlaintextTest,
    ::testing::Values(
        PlaintextCase{"PlainWithoutSecrets", "http://10.0.0.1:2379", false,
                      false, false, false},
        PlaintextCase{"HttpsAlways", "HTTPS://10.0.0.1:2379", true, true, false,
                      false},
        PlaintextCase{"PlainWithATlsOption", "http://127.0.0.1:2379", true,
                      false, false, true},
        PlaintextCase{"PlainWithTlsOptionEvenIfAllowed",
                      "http://127.0.0.1:2379", true, true, true, true},
        PlaintextCase{"NoSchemeIsPlain", "10.0.0.1:2379", true, false, false,
                      true},
        PlaintextCase{"CredentialsOverTheNetwork", "http://10.0.0.1:2379",
                      false, true, false, true},
        PlaintextCase{"CredentialsAllowed", "http://10.0.0.1:2379", false, true,
                      true, false},
        PlaintextCase{"CredentialsOnLoopback", "http://127.0.0.1:2379", false,
                      true, false, false},
        PlaintextCase{"CredentialsOnOtherLoopback", "http://127.8.9.10:2379",
                      false, true, false, false},
        PlaintextCase{"CredentialsOnLocalhost", "http://LocalHost:2379/", false,
                      true, false, false},
        PlaintextCase{"CredentialsOnIpv6Loopback", "http://[::1]:2379", false,
                      true, false, false},
        PlaintextCase{"LoopbackAsUserPartOnly",
                      "http://127.0.0.1@10.0.0.1:2379", false, true, false,
                      true},
        PlaintextCase{"LocalhostLookalike", "http://localhost.example.org",
                      false, true, false, true},
        PlaintextCase{"AddressOutsideLoopback", "http://128.0.0.1:2379", false,
                      true, false, true}),
    [](const ::testing::TestParamInfo<PlaintextCase>& caseInfo) {
      return std::string(caseInfo.param.name);
    });

TEST(SignInTest, SessionTakesTheOnlyCopyOfThePasswordAndSignsIn) {
  EtcdOptions options;
  options.user = "app";
  // The quote inside the password makes the test fail if the body is put together without JSON
  // escaping.
  options.password = "se\"cret";
  SignInSession session(options);
  // The constructor empties the caller's options, so anything else that needs the password must
  // copy it before this point.
  EXPECT_TRUE(options.password.empty());
  EXPECT_TRUE(session.Required());
  EXPECT_FALSE(session.HasToken());
  std::string sent;
  EXPECT_TRUE(
      session.SignIn([&](const std::string& body, nlohmann::json& reply) {
        // Copied out because the body is checked only after SignIn has returned.
        sent = body;
        reply = nlohmann::json::parse(R"({"token":"tok.1"})");
        return true;
      }));
  // Parsed before comparing, so that member order and spacing do not matter.
  EXPECT_EQ(nlohmann::json::parse(sent),
            nlohmann::json::parse(R"({"name":"app","password":"se\"cret"})"));
  EXPECT_EQ(session.Token(), "tok.1");
  // A refused sign-in leaves no token behind.
  EXPECT_FALSE(session.SignIn(
      [](const std::string&, nlohmann::json&) { return false; }));
  // The session still held "tok.1" from the first sign-in, so this shows that a failed attempt
  // clears the old token and does not merely omit to store a new one.
  EXPECT_FALSE(session.HasToken());

  // With no user there is nothing to sign in as, yet the password is still taken out of the
  // options.
  EtcdOptions anonymous;
  anonymous.password = "never needed";
  const SignInSession none(anonymous);
  EXPECT_TRUE(anonymous.password.empty());
  EXPECT_FALSE(none.Required());
}

}  // namespace
}  // namespace EtcdWire
}  // namespace Settings
}  // namespace ZUV
