// Closed-loop LDAP load driver for bench/run.sh: one libldap connection per
// thread, each thread issuing one request, waiting for its answer, and
// issuing the next until the time window (or the per-thread operation cap)
// ends. It prints one "RESULT key=value ..." line that run.sh turns into the
// comparison table. A server that refuses or breaks a workload is reported
// (ok=0 and the first result code), never treated as a crash of the driver;
// a server that stops answering is cut off by the per-request time-out and,
// failing that, by the watchdog that ends the process after the window.
#include <ldap.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <latch>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "naming.h"

namespace {

using Clock = std::chrono::steady_clock;

// Our own code for an answer with the right result code but the wrong
// content (entry count, compare outcome); negative so it cannot collide with
// an LDAP result code, and distinct from libldap's own negative codes.
constexpr int kWrongAnswer = -1000;
// A latency sample cap per thread keeps memory bounded on very fast servers;
// the percentile is then taken over the first samples of each thread.
constexpr size_t kMaxSamplesPerThread = 4'000'000;

struct Options {
  std::string uri;
  std::string suffix = "dc=example,dc=com";
  std::string bind_dn;
  std::string bind_pw;
  std::string workload;
  long entries = 10000;
  double seconds = 5;
  int threads = 8;
  long max_ops = 50'000'000;  // per thread
  int op_timeout = 10;        // seconds for one request
  unsigned seed = 1;
};

struct ThreadResult {
  std::atomic<long> ok{0};
  std::atomic<long> errors{0};
  std::atomic<int> first_error{0};
  std::atomic<bool> finished{false};
  std::vector<uint32_t> latency_us;
  std::string first_error_text;  // written once, before first_error is set
  std::mutex text_lock;

  void fail(int code, const std::string& text) {
    errors.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> hold(text_lock);
    if (first_error.load() == 0) {
      first_error_text = text;
      first_error.store(code == 0 ? kWrongAnswer : code);
    }
  }
};

std::string error_text(int code) {
  if (code == kWrongAnswer) return "unexpected answer";
  return ldap_err2string(code);
}

// A connection with the options every workload needs: LDAPv3, no referral
// chasing (it would hide a referral answer behind a second server), and time
// limits so that a server that stops answering cannot hold a thread forever.
LDAP* open_connection(const Options& opt, int& rc) {
  LDAP* ld = nullptr;
  rc = ldap_initialize(&ld, opt.uri.c_str());
  if (rc != LDAP_SUCCESS) return nullptr;
  int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  timeval net{5, 0};
  ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &net);
  timeval op{opt.op_timeout, 0};
  ldap_set_option(ld, LDAP_OPT_TIMEOUT, &op);
  return ld;
}

int simple_bind(LDAP* ld, const std::string& dn, const std::string& password) {
  berval cred;
  cred.bv_val = const_cast<char*>(password.c_str());
  cred.bv_len = password.size();
  return ldap_sasl_bind_s(ld, dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
}

void close_connection(LDAP*& ld) {
  if (ld) ldap_unbind_ext_s(ld, nullptr, nullptr);
  ld = nullptr;
}

// Result of a search: the result code and the number of entries returned.
struct SearchOutcome {
  int rc;
  int entries;
};

SearchOutcome search(LDAP* ld, const Options& opt, const std::string& base, int scope, const std::string& filter) {
  LDAPMessage* res = nullptr;
  timeval limit{opt.op_timeout, 0};
  int rc = ldap_search_ext_s(ld, base.c_str(), scope, filter.c_str(), nullptr, 0, nullptr, nullptr, &limit,
                             LDAP_NO_LIMIT, &res);
  int count = res ? ldap_count_entries(ld, res) : 0;
  if (res) ldap_msgfree(res);
  return {rc, count};
}

// The connection is unusable after these; the thread reconnects once.
bool connection_lost(int rc) {
  return rc == LDAP_SERVER_DOWN || rc == LDAP_TIMEOUT || rc == LDAP_CONNECT_ERROR;
}

struct Worker {
  const Options& opt;
  ThreadResult& result;
  std::mt19937_64 rng;
  LDAP* ld = nullptr;
  long serial = 0;
  int index;
  std::string domain;

  Worker(const Options& o, ThreadResult& r, int i)
      : opt(o), result(r), rng(o.seed * 1000003ULL + static_cast<unsigned>(i)), index(i),
        domain(bench::domain_of(o.suffix)) {}

  long random_person() { return std::uniform_int_distribution<long>(0, opt.entries - 1)(rng); }

  // Opens the thread's connection bound as the benchmark's administrator.
  int connect() {
    int rc = 0;
    ld = open_connection(opt, rc);
    if (!ld) return rc == 0 ? LDAP_CONNECT_ERROR : rc;
    rc = simple_bind(ld, opt.bind_dn, opt.bind_pw);
    if (rc != LDAP_SUCCESS) close_connection(ld);
    return rc;
  }

  // One request of the workload; returns 0 on success or the failing code
  // (kWrongAnswer for a well-formed but wrong answer).
  int one_op() {
    const std::string& w = opt.workload;
    if (w == "read") {
      auto r = search(ld, opt, bench::person_dn(random_person(), opt.suffix), LDAP_SCOPE_BASE, "(objectClass=*)");
      return r.rc != LDAP_SUCCESS ? r.rc : (r.entries == 1 ? 0 : kWrongAnswer);
    }
    if (w == "search") {
      auto r = search(ld, opt, opt.suffix, LDAP_SCOPE_SUBTREE, "(uid=" + bench::uid_of(random_person()) + ")");
      return r.rc != LDAP_SUCCESS ? r.rc : (r.entries == 1 ? 0 : kWrongAnswer);
    }
    if (w == "account") {
      // The lookup a name-service client sends for every user it resolves.
      auto r = search(ld, opt, opt.suffix, LDAP_SCOPE_SUBTREE,
                      "(&(objectClass=inetOrgPerson)(uid=" + bench::uid_of(random_person()) + "))");
      return r.rc != LDAP_SUCCESS ? r.rc : (r.entries == 1 ? 0 : kWrongAnswer);
    }
    if (w == "substring") {
      auto r = search(ld, opt, opt.suffix, LDAP_SCOPE_SUBTREE, "(cn=*" + bench::cn_number(random_person()) + "*)");
      return r.rc != LDAP_SUCCESS ? r.rc : (r.entries >= 1 ? 0 : kWrongAnswer);
    }
    if (w == "onelevel") {
      auto r = search(ld, opt, bench::unit_dn(0, opt.suffix), LDAP_SCOPE_ONELEVEL, "(objectClass=*)");
      long expected = std::min<long>(opt.entries, bench::kPeoplePerUnit);
      return r.rc != LDAP_SUCCESS ? r.rc : (r.entries == expected ? 0 : kWrongAnswer);
    }
    if (w == "bind") {
      long p = random_person();
      return simple_bind(ld, bench::person_dn(p, opt.suffix), bench::password_of(p));
    }
    if (w == "compare") {
      long p = random_person();
      std::string mail = bench::mail_of(p, domain);
      berval value{static_cast<ber_len_t>(mail.size()), mail.data()};
      int rc = ldap_compare_ext_s(ld, bench::person_dn(p, opt.suffix).c_str(), "mail", &value, nullptr, nullptr);
      if (rc == LDAP_COMPARE_TRUE) return 0;
      return rc == LDAP_COMPARE_FALSE ? kWrongAnswer : rc;
    }
    if (w == "modify") {
      std::string text = "Benchmark write " + std::to_string(index) + "-" + std::to_string(++serial);
      char* values[] = {text.data(), nullptr};
      char attr[] = "description";
      LDAPMod mod{};
      mod.mod_op = LDAP_MOD_REPLACE;
      mod.mod_type = attr;
      mod.mod_values = values;
      LDAPMod* mods[] = {&mod, nullptr};
      return ldap_modify_ext_s(ld, bench::person_dn(random_person(), opt.suffix).c_str(), mods, nullptr, nullptr);
    }
    if (w == "adddel") return add_then_delete();
    if (w == "churn") {
      long p = random_person();
      int rc = 0;
      LDAP* fresh = open_connection(opt, rc);
      if (!fresh) return rc == 0 ? LDAP_CONNECT_ERROR : rc;
      rc = simple_bind(fresh, bench::person_dn(p, opt.suffix), bench::password_of(p));
      close_connection(fresh);
      // A failed churn connection says nothing about the thread's own one.
      return rc == LDAP_SERVER_DOWN ? LDAP_CONNECT_ERROR : rc;
    }
    return LDAP_PARAM_ERROR;
  }

  int add_then_delete() {
    std::string uid = "bench-" + std::to_string(index) + "-" + std::to_string(++serial);
    std::string dn = "uid=" + uid + ",ou=scratch," + opt.suffix;
    std::string cn = "Bench Entry " + uid;
    std::string mail = uid + "@" + domain;
    char oc_top[] = "top", oc_person[] = "person", oc_org[] = "organizationalPerson", oc_inet[] = "inetOrgPerson";
    char sn_value[] = "Entry";
    char* oc_values[] = {oc_top, oc_person, oc_org, oc_inet, nullptr};
    char* uid_values[] = {uid.data(), nullptr};
    char* cn_values[] = {cn.data(), nullptr};
    char* sn_values[] = {sn_value, nullptr};
    char* mail_values[] = {mail.data(), nullptr};
    char a_oc[] = "objectClass", a_uid[] = "uid", a_cn[] = "cn", a_sn[] = "sn", a_mail[] = "mail";
    LDAPMod mods[5] = {};
    char* names[5] = {a_oc, a_uid, a_cn, a_sn, a_mail};
    char** values[5] = {oc_values, uid_values, cn_values, sn_values, mail_values};
    LDAPMod* list[6];
    for (int i = 0; i < 5; ++i) {
      mods[i].mod_op = LDAP_MOD_ADD;
      mods[i].mod_type = names[i];
      mods[i].mod_values = values[i];
      list[i] = &mods[i];
    }
    list[5] = nullptr;
    int rc = ldap_add_ext_s(ld, dn.c_str(), list, nullptr, nullptr);
    if (rc != LDAP_SUCCESS) return rc;
    return ldap_delete_ext_s(ld, dn.c_str(), nullptr, nullptr);
  }

  void run(Clock::time_point deadline) {
    result.latency_us.reserve(std::min<size_t>(kMaxSamplesPerThread, 1 << 16));
    for (long n = 0; n < opt.max_ops && Clock::now() < deadline; ++n) {
      if (!ld) {
        int rc = connect();
        if (rc != LDAP_SUCCESS) {
          result.fail(rc, "connect/bind: " + error_text(rc));
          break;  // the server is gone or refuses us; more tries would only spin
        }
      }
      auto start = Clock::now();
      int rc = one_op();
      auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
      if (rc == 0) {
        result.ok.fetch_add(1, std::memory_order_relaxed);
        if (result.latency_us.size() < kMaxSamplesPerThread)
          result.latency_us.push_back(static_cast<uint32_t>(std::min<int64_t>(took, UINT32_MAX)));
      } else {
        result.fail(rc, opt.workload + ": " + error_text(rc));
        if (connection_lost(rc)) close_connection(ld);
      }
    }
    close_connection(ld);
    result.finished.store(true);
  }
};

void usage() {
  std::fprintf(stderr,
               "usage: bench_driver --uri URI --workload W [--suffix DN] [--entries N] [--seconds S]\n"
               "         [--threads T] [--bind-dn DN --bind-pw-file FILE] [--max-ops N] [--op-timeout S]\n"
               "workloads: read search substring bind compare modify adddel onelevel churn\n"
               "The bind password is read from a file so that it never shows in the process list.\n");
}

bool parse(int argc, char** argv, Options& opt) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return false;
    std::string v = argv[++i];
    if (a == "--uri") opt.uri = v;
    else if (a == "--workload") opt.workload = v;
    else if (a == "--suffix") opt.suffix = v;
    else if (a == "--entries") opt.entries = std::atol(v.c_str());
    else if (a == "--seconds") opt.seconds = std::atof(v.c_str());
    else if (a == "--threads") opt.threads = std::atoi(v.c_str());
    else if (a == "--bind-dn") opt.bind_dn = v;
    else if (a == "--max-ops") opt.max_ops = std::atol(v.c_str());
    else if (a == "--op-timeout") opt.op_timeout = std::atoi(v.c_str());
    else if (a == "--seed") opt.seed = static_cast<unsigned>(std::atol(v.c_str()));
    else if (a == "--bind-pw-file") {
      std::ifstream f(v);
      if (!f || !std::getline(f, opt.bind_pw)) {
        std::fprintf(stderr, "cannot read the password file %s\n", v.c_str());
        return false;
      }
    } else {
      return false;
    }
  }
  static const char* const kWorkloads[] = {"read",    "search", "account",  "substring", "bind",
                                           "compare", "modify", "adddel",   "onelevel",  "churn"};
  bool known = std::any_of(std::begin(kWorkloads), std::end(kWorkloads),
                           [&](const char* w) { return opt.workload == w; });
  return !opt.uri.empty() && known && opt.entries > 0 && opt.seconds > 0 && opt.seconds <= 3600 &&
         opt.threads > 0 && opt.threads <= 1024 && opt.max_ops > 0 && opt.op_timeout > 0;
}

void print_result(const Options& opt, std::vector<std::unique_ptr<ThreadResult>>& results, double elapsed,
                  int stuck) {
  long ok = 0, errors = 0;
  int first_error = 0;
  std::string first_text;
  std::vector<uint32_t> all;
  for (auto& r : results) {
    ok += r->ok.load();
    errors += r->errors.load();
    std::lock_guard<std::mutex> hold(r->text_lock);
    if (first_error == 0 && r->first_error.load() != 0) {
      first_error = r->first_error.load();
      first_text = r->first_error_text;
    }
    // Samples of a stuck thread may still be growing; leave them out.
    if (r->finished.load()) all.insert(all.end(), r->latency_us.begin(), r->latency_us.end());
  }
  auto percentile = [&](double q) -> long {
    if (all.empty()) return -1;
    size_t k = static_cast<size_t>(q * static_cast<double>(all.size() - 1));
    std::nth_element(all.begin(), all.begin() + static_cast<long>(k), all.end());
    return all[k];
  };
  long p50 = percentile(0.50);
  long p99 = percentile(0.99);
  for (char& c : first_text)
    if (c == '\n' || c == '"') c = ' ';
  std::printf("RESULT workload=%s ok=%ld errors=%ld first_error=%d seconds=%.3f ops_per_s=%.1f p50_us=%ld "
              "p99_us=%ld stuck=%d error_text=\"%s\"\n",
              opt.workload.c_str(), ok, errors, first_error, elapsed, elapsed > 0 ? ok / elapsed : 0.0, p50, p99,
              stuck, first_text.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!parse(argc, argv, opt)) {
    usage();
    return 2;
  }
  std::vector<std::unique_ptr<ThreadResult>> results;
  for (int i = 0; i < opt.threads; ++i) results.push_back(std::make_unique<ThreadResult>());

  // Every thread connects and binds before the clock starts, so the window
  // measures requests, not the set-up of the connections (except for churn,
  // whose requests are the set-up). They connect in parallel so that a
  // server that never answers costs one time-out, not one per thread.
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < opt.threads; ++i)
    workers.push_back(std::make_unique<Worker>(opt, *results[static_cast<size_t>(i)], i));
  std::latch connected(opt.threads);
  std::latch go(1);
  Clock::time_point deadline;  // written before go opens, read after
  std::vector<std::thread> threads;
  for (int i = 0; i < opt.threads; ++i) {
    Worker* w = workers[static_cast<size_t>(i)].get();
    threads.emplace_back([w, &connected, &go, &deadline] {
      int rc = w->connect();
      if (rc != LDAP_SUCCESS) w->result.fail(rc, "connect/bind: " + error_text(rc));
      connected.count_down();
      go.wait();
      if (w->ld) w->run(deadline);
      else w->result.finished.store(true);
    });
  }
  connected.wait();
  auto start = Clock::now();
  deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt.seconds));
  go.count_down();

  // A request in flight at the deadline may take up to the request time-out;
  // past that (plus a margin) a thread is stuck in the library and the
  // result is printed without it.
  auto give_up = deadline + std::chrono::seconds(opt.op_timeout + 5);
  int stuck = 0;
  for (;;) {
    bool all_done = std::all_of(results.begin(), results.end(), [](auto& r) { return r->finished.load(); });
    if (all_done) break;
    if (Clock::now() >= give_up) {
      stuck = static_cast<int>(
          std::count_if(results.begin(), results.end(), [](auto& r) { return !r->finished.load(); }));
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  double elapsed = std::chrono::duration<double>(std::min(Clock::now(), deadline) - start).count();
  print_result(opt, results, elapsed, stuck);
  if (stuck > 0) std::_Exit(3);  // the stuck threads cannot be joined; leave without them
  for (auto& t : threads) t.join();
  return 0;
}
