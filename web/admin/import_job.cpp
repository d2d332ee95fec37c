// The web's import job; see import_job.h.
#include "web/admin/import_job.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "exchange/import_target.h"
#include "foundation/file_utils.h"
#include "foundation/log.h"
#include "foundation/named_locks.h"
#include "foundation/thread_start.h"
#include "ldap/client/ldap_client.h"
#include "ldap/service/ldap_setup.h"

namespace kestrune::web {
namespace {

constexpr const char* kFeedLog = "suck.log";
constexpr const char* kOldFeedLog = "suck2.log";
constexpr const char* kThreadTitle = "Data Sucking Thread";

// Guarded by the LDAP_SUCKING lock.
std::optional<ImportJobStatus> job_status;

std::mutex thread_guard;
// Guarded by thread_guard. At exit its destructor asks a running feed to stop
// and waits for the (then quick) end.
foundation::ThreadHandle job_thread;

// The feed's log file: one line per report line, flushed so that the status
// page shows a failure as soon as it is written.
class FeedLogFile {
 public:
  explicit FeedLogFile(const std::string& log_directory) {
    foundation::create_directory(log_directory, true);
    const std::string path = feed_log_path(log_directory);
    file_ = std::fopen(path.c_str(), "w");
    if (!file_) foundation::log_error("SUCK: Failed to setup logfile {%s}", path.c_str());
  }
  ~FeedLogFile() {
    if (file_) std::fclose(file_);
  }
  FeedLogFile(const FeedLogFile&) = delete;
  FeedLogFile& operator=(const FeedLogFile&) = delete;

  void line(const std::string& text) {
    if (!file_) return;
    std::fputs(text.c_str(), file_);
    std::fputc('\n', file_);
    std::fflush(file_);
  }

 private:
  std::FILE* file_ = nullptr;
};

// The store as the feed sees it, until the server stops: then every further
// record is refused at once, so a long import never holds up the shutdown.
class StoppableTarget : public exchange::ImportTarget {
 public:
  StoppableTarget(std::unique_ptr<exchange::ImportTarget> inner, const foundation::StopRequest& stop)
      : inner_(std::move(inner)), stop_(stop) {}
  exchange::ImportResult apply(const exchange::LdifChangeRecord& change) override {
    if (stop_.requested()) return {kLdapOther, "The server is stopping"};
    return inner_->apply(change);
  }
  std::optional<std::vector<exchange::LdifAttribute>> read(std::string_view dn) override { return inner_->read(dn); }
  // Always passed on, stopping or not: what was applied must reach the disk.
  exchange::ImportResult flush() override { return inner_->flush(); }

 private:
  static constexpr int kLdapOther = 80;
  std::unique_ptr<exchange::ImportTarget> inner_;
  const foundation::StopRequest& stop_;
};

// Claims the one feed slot with `status`; false when a feed is current.
bool claim(ImportJobStatus status) {
  foundation::NamedLockGuard lock(foundation::kLockSucking);
  if (job_status && job_status->current) return false;
  status.current = true;
  job_status = std::move(status);
  return true;
}

void release() {
  foundation::NamedLockGuard lock(foundation::kLockSucking);
  if (job_status) job_status->current = false;
}

exchange::FeedOutput output_to(FeedLogFile& log) {
  exchange::FeedOutput output;
  output.log_file = [&log](const std::string& text) { log.line(text); };
  output.counts = [](const exchange::FeedReport& report, std::uint64_t position, std::uint64_t size) {
    foundation::NamedLockGuard lock(foundation::kLockSucking);
    if (!job_status) return;
    job_status->added = report.added + report.modified;
    job_status->deleted = report.deleted;
    job_status->skipped = static_cast<int>(report.skipped_dns.size());
    job_status->failed = report.failed;
    if (size > 0) {
      job_status->position = position;
      job_status->size = size;
    }
  };
  return output;
}

// The store as the user "manager", the address written into the entries.
std::unique_ptr<exchange::ImportTarget> manager_target(const std::string& address, FeedLogFile& log,
                                                       const foundation::StopRequest& stop) {
  std::string error;
  std::unique_ptr<exchange::ImportTarget> target =
      exchange::directory_import_target(ldap::ldap_shared(), "manager", address, error);
  if (!target) {
    log.line("Failed to start the feed: " + error);
    foundation::log_error("SUCK: Failed to start the feed: %s", error.c_str());
    return nullptr;
  }
  return std::make_unique<StoppableTarget>(std::move(target), stop);
}

void run_ldif(const LdifJob& job, const exchange::FeedOptions& options, const std::string& log_directory,
              const foundation::StopRequest& stop) {
  FeedLogFile log(log_directory);
  if (std::unique_ptr<exchange::ImportTarget> target = manager_target("127.0.0.1", log, stop)) {
    std::ifstream input(job.file, std::ios::binary);
    input.seekg(static_cast<std::streamoff>(job.content_offset));
    const std::int64_t file_size = foundation::file_size(job.file);
    const std::uint64_t size =
        file_size > static_cast<std::int64_t>(job.content_offset) ? file_size - job.content_offset : 0;
    exchange::LdifFeed feed(*target, options, output_to(log));
    feed.run_ldif(input, job.title, size);
  }
  foundation::remove_file(job.file);
}

void run_pull(PullJob& job, const exchange::FeedOptions& options, const std::string& log_directory,
              const foundation::StopRequest& stop) {
  FeedLogFile log(log_directory);
  // The entries say where they came from: the remote server.
  if (std::unique_ptr<exchange::ImportTarget> target = manager_target(job.server, log, stop)) {
    exchange::LdifFeed feed(*target, options, output_to(log));
    feed.run_pull(*job.client, job.server, job.port, job.base);
  }
  job.client->disconnect();
}

bool start(foundation::ThreadBody body) {
  std::lock_guard lock(thread_guard);
  // The last feed's thread has ended (its slot was free); joining is quick.
  job_thread = foundation::create_thread(kThreadTitle, std::move(body));
  if (job_thread.started()) return true;
  foundation::log_error("SUCK: Failed to create Thread, possibly fatal problem");
  return false;
}

}  // namespace

std::string feed_log_path(const std::string& log_directory) { return foundation::path_join(log_directory, kFeedLog); }

void rotate_feed_log(const std::string& log_directory) {
  const std::string old = foundation::path_join(log_directory, kOldFeedLog);
  foundation::remove_file(old);
  foundation::rename_file(feed_log_path(log_directory), old);
}

std::optional<ImportJobStatus> import_job_status() {
  foundation::NamedLockGuard lock(foundation::kLockSucking);
  return job_status;
}

bool import_job_running() {
  foundation::NamedLockGuard lock(foundation::kLockSucking);
  return job_status && job_status->current;
}

bool start_ldif_job(LdifJob job, const exchange::FeedOptions& options, const std::string& log_directory) {
  ImportJobStatus status;
  status.ldif_path = job.file;
  status.title = job.title;
  if (!claim(std::move(status))) {
    foundation::log_error("SUCK: Their is already a threaded LDIF file feed {%s}", job.file.c_str());
    foundation::remove_file(job.file);
    return false;
  }
  rotate_feed_log(log_directory);
  auto shared_job = std::make_shared<LdifJob>(std::move(job));
  const bool started = start([shared_job, options, log_directory](foundation::StopRequest& stop) {
    run_ldif(*shared_job, options, log_directory, stop);
    release();
  });
  if (!started) {
    foundation::remove_file(shared_job->file);
    release();
  }
  return started;
}

bool start_pull_job(PullJob job, const exchange::FeedOptions& options, const std::string& log_directory) {
  ImportJobStatus status;
  status.pull = true;
  status.server = job.server;
  status.port = job.port;
  status.base = job.base;
  if (!claim(std::move(status))) {
    foundation::log_error("SUCK: Their is already a threaded sucking feed {%s:%d}", job.server.c_str(), job.port);
    return false;
  }
  rotate_feed_log(log_directory);
  auto shared_job = std::make_shared<PullJob>(std::move(job));
  const bool started = start([shared_job, options, log_directory](foundation::StopRequest& stop) {
    run_pull(*shared_job, options, log_directory, stop);
    release();
  });
  if (!started) release();
  return started;
}

void wait_for_import_job(int milliseconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (import_job_running() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace kestrune::web
