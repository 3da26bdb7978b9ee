#pragma once
// A certificate authority made fresh for one test, and server certificates it
// signs for given host names.
#include <string>

namespace vorn::test {

struct TestIdentity {
  std::string cert_pem;
  std::string key_pem;
};

class TestCa {
 public:
  TestCa();
  const std::string& cert_pem() const { return ca_.cert_pem; }
  // A server certificate for `dns_name` (its only subject alternative name).
  TestIdentity issue(const std::string& dns_name) const;

 private:
  TestIdentity ca_;
};

}  // namespace vorn::test
