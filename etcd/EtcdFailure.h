// Why a call of the etcd component returned false.
#ifndef ZUV_SETTINGS_ETCD_ETCDFAILURE_H
#define ZUV_SETTINGS_ETCD_ETCDFAILURE_H

namespace ZUV {
namespace Settings {

// The reason a call gave false, as LastFailure() reports it. Every result
// stays a bool; this only tells why.
enum class EtcdFailure {
  // The call returned true.
  None,
  // The key does not exist (Get, or Unset with nothing to remove).
  Absent,
  // No member could be reached, or none answered in time, and nothing was
  // sent that may take effect: the cluster holds what it held. Trying again
  // later may work.
  Unreachable,
  // A write was sent and no answer came back (a timeout after it was sent,
  // a cut connection, a member answering "request timed out" or "leader
  // changed"): it may or may not have taken effect, now or later. It was
  // not sent again within the call. Read the key to find out.
  OutcomeUnknown,
  // The request was refused and asking again will not help: too large, no
  // permission, the empty key, no endpoint given or every one refused as
  // configured (plain http:// with TLS options or credentials, see
  // EtcdOptions::endpoints), or no member usable as configured (its
  // certificate does not verify, it requires a client certificate that was
  // not given).
  Refused,
  // etcd's authentication failed: a wrong user or password, no credentials
  // where the cluster requires them, or a token refused again after it was
  // renewed.
  Unauthenticated,
  // The compare of a compare-and-set did not hold: the key held something
  // else.
  CompareFailed
};

}  // namespace Settings
}  // namespace ZUV

#endif  // ZUV_SETTINGS_ETCD_ETCDFAILURE_H
