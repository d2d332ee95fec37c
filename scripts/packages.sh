# Package lists shared by run.sh and test.sh.
BUILD_PACKAGES=(cmake g++ make libgtest-dev libgmock-dev libssl-dev libicu-dev openssl)
TEST_PACKAGES=(ldap-utils python3-ldap python3-ldap3 python3 curl slapd libldap-dev systemd python3-aiosmtpd openssl chromium chromium-driver python3-selenium libfaketime)
