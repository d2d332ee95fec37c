# Package lists shared by run.sh and test.sh.
BUILD_PACKAGES=(cmake g++ make libgtest-dev libgmock-dev libssl-dev openssl)
TEST_PACKAGES=(ldap-utils python3-ldap python3 curl slapd libldap-dev openssl)
