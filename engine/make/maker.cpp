// The package maker: an input folder becomes a release for the content server.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <pugixml.hpp>

#include "engine/common/store.h"
#include "engine/make/run.h"
#include "engine/common/reserved.h"
#include "runtime/file_kit.h"
#include "runtime/gzip.h"
#include "runtime/work_pool.h"
#include "zephane/compress.h"
#include "zephane/des.h"
#include "zephane/files.h"
#include "zephane/md5.h"
#include "zephane/queue.h"
#include "zephane/sqlite.h"
#include "zephane/strings.h"

// How a release is made: the input folder is walked first and every file's outcome of the
// filters is decided in walk order. Workers then compress and digest the files ahead of time,
// each into a work package of its own, while the caller's thread commits them strictly in walk
// order: the required copy, the row, the callback and the package's digest name. Packages, rows,
// their order and the callbacks are therefore exactly those of a one-file-at-a-time run.

namespace engine::make {
namespace {

using common::configValue;

struct FilterRule {
  int step;
  int type;
  std::string value;
  std::string refused;  // why the configuration format has no such Filter; "" for a sound one
};

// What the filters decided for one file, and what its worker made of it.
struct Job {
  std::string relative;
  std::string full;
  bool required = false;
  bool compressed = false;
  bool extract = false;
  // Filled by the worker.
  std::string workPackage;
  std::string digest;  // empty: no work package was written, the file gets no row
  std::string fileDigest;
  bool executable = false;
  int64_t capacity = 0;
  int64_t usize = 0;
  bool compressFlag = false;
  // Why the file could not be packed (errno of the read, or of the work package's write); 0
  // when it was. Such a file fails the whole run: a release without it would delete it on
  // every installation.
  int readError = 0;
  int writeError = 0;
  // A required file's record data in the required-files archive: its gzip stream (empty: no
  // record, as for an empty or unreadable file).
  std::string archiveStream;
};

std::string withSlash(const char* folder) {
  std::string text = folder != nullptr ? folder : "";
  if (!text.empty() && text.back() != '/') text += '/';
  return text;
}

// The Filter as written, for a message: its step, type, kind and value attributes.
std::string describeFilter(const zp_filter* filter) {
  pugi::xml_node element(static_cast<pugi::xml_node_struct*>(filter->element.node));
  std::string text = "<Filter";
  for (const char* name : {"step", "type", "kind", "value"}) {
    pugi::xml_attribute attribute = element.attribute(name);
    if (attribute) text += std::string(" ") + name + "=\"" + attribute.value() + "\"";
  }
  return text + "/>";
}

bool collectFilter(void* item, const void* context) {
  const zp_filter* filter = static_cast<const zp_filter*>(item);
  auto* rules = static_cast<std::vector<FilterRule>*>(const_cast<void*>(context));
  FilterRule rule{filter->step, filter->type, filter->value != nullptr ? filter->value : "", ""};
  // A mistyped step or type would make the filter match nothing, silently: a file meant to be
  // required would not be. The kind plays no part in matching and may be left out, but one that
  // is written must be a kind the format has.
  pugi::xml_node element(static_cast<pugi::xml_node_struct*>(filter->element.node));
  if (filter->step < 0) {
    rule.refused = "its step is not packet, require, compress or extract";
  } else if (filter->type < 0) {
    rule.refused = "its type is not include or exclude";
  } else if (filter->kind < 0 && element.attribute("kind")) {
    rule.refused = "its kind is not suffix or path";
  }
  if (!rule.refused.empty()) rule.refused = describeFilter(filter) + ": " + rule.refused;
  rules->push_back(std::move(rule));
  return false;  // visit every filter, in document order
}

// A filter matches when its value is the path's suffix (from the last '.') or occurs anywhere
// in the path; the second test covers the first, and an empty value matches every path. The
// filter's kind plays no part.
bool filterMatches(const std::vector<FilterRule>& rules, const std::string& path, int step,
                   int type) {
  for (const FilterRule& rule : rules) {
    if (rule.step != step || rule.type != type) continue;
    size_t dot = path.rfind('.');
    if (dot != std::string::npos && dot + 1 < path.size() &&
        path.compare(dot, std::string::npos, rule.value) == 0) {
      return true;
    }
    if (path.find(rule.value) != std::string::npos) return true;
  }
  return false;
}

// Text and blocks from the runtime, released on every way out.
struct RuntimeFree {
  void operator()(void* p) const { zp_free(p); }
};
using RuntimeText = std::unique_ptr<char, RuntimeFree>;

// The largest required file the required-files archive carries.
constexpr int64_t kArchiveFileLimit = int64_t{256} << 20;

std::string readAll(const std::string& path) {
  void* data = nullptr;
  int size = 0;
  int got = zp_file_read(path.c_str(), &data, &size);
  std::unique_ptr<void, RuntimeFree> block(data);
  return got > 0 ? std::string(static_cast<char*>(data), size) : std::string();
}

// The record data that the runtime's folder archive writer would store for this file, made here
// so that the archive costs no second compression of the required files: a compressed package
// is that very gzip stream (same deflate settings); any other file is compressed with room for
// the stream of even a few bytes. A stream that inflates to more than 64 times its length gets
// zero bytes after it, which readers pass over, so that readers bounding the expansion accept it.
void buildArchiveStream(Job* job, bool packageWritten) {
  // The record is made in memory: a required file too large for that is left to be fetched on
  // its own, as a required file the archive did not bring always is.
  if (job->capacity <= 0 || job->capacity > kArchiveFileLimit) return;
  if (packageWritten && job->compressFlag) {
    job->archiveStream = readAll(job->workPackage);
  } else {
    std::string source = readAll(job->full);
    if (source.empty()) return;
    // Room for the gzip form of any input: deflate's worst case plus the gzip wrapper.
    uint64_t cap = std::max<uint64_t>(2 * static_cast<uint64_t>(source.size()),
                                      source.size() + source.size() / 1024 + 64);
    if (cap > INT32_MAX) cap = INT32_MAX;
    std::string packed(static_cast<size_t>(cap), '\0');
    int packedLength = static_cast<int>(cap);
    if (zp_zip_compress_data(source.data(), static_cast<int>(source.size()), packed.data(),
                             &packedLength) != 0) {
      return;
    }
    packed.resize(static_cast<size_t>(packedLength));
    job->archiveStream = std::move(packed);
  }
  if (job->archiveStream.empty()) return;
  size_t needed = (static_cast<size_t>(job->capacity) + 63) / 64;
  if (job->archiveStream.size() < needed) job->archiveStream.resize(needed, '\0');
}

// The per-file work that needs no order: the work package and its digests, from one read of
// the file whatever its size.
void buildPackageUnguarded(Job* job) {
  zp_file_remove(job->workPackage.c_str());  // a leftover of an interrupted run
  struct stat info {};
  if (stat(job->full.c_str(), &info) == 0) job->executable = (info.st_mode & S_IXUSR) != 0;
  auto pack = [job](bool gzip) {
    zp::AtomicFile out;
    if (!out.open(job->workPackage)) {
      job->writeError = out.error() != 0 ? out.error() : EIO;
      return zp::gzip::PackResult{};
    }
    zp::gzip::PackResult packed = zp::gzip::packFile(job->full.c_str(), gzip, &out);
    if (packed.readError != 0) {
      job->readError = packed.readError;
    } else if (!packed.ok || out.commit() != zp::AtomicFile::Outcome::kOk) {
      job->writeError = out.error() != 0 ? out.error() : EIO;
      packed.ok = false;
    }
    return packed;
  };
  // An empty file has nothing to gain from gzip (and the update installs a plain empty package
  // as an empty file); a stream longer than twice the file (tiny files) is not worth it either.
  bool gzip = job->compressed;
  zp::gzip::PackResult packed = pack(gzip);
  if (packed.ok && gzip && (packed.size == 0 || packed.packedSize > 2 * packed.size)) {
    gzip = false;
    packed = pack(false);
  }
  if (!packed.ok) {
    zp_file_remove(job->workPackage.c_str());
    return;
  }
  job->capacity = static_cast<int64_t>(packed.size);
  job->usize = static_cast<int64_t>(packed.packedSize);
  job->compressFlag = gzip;
  if (!gzip) job->extract = false;
  job->digest = packed.packedDigest;
  job->fileDigest = packed.fileDigest;
  if (job->required) buildArchiveStream(job, true);
}

// Runs on worker threads: nothing may escape. A file that fails here (out of memory) gets no row.
void buildPackage(Job* job) {
  try {
    buildPackageUnguarded(job);
  } catch (...) {
    job->digest.clear();
    job->readError = ENOMEM;
    job->archiveStream.clear();
    zp_file_remove(job->workPackage.c_str());
  }
}

// -1 when the file cannot be examined.
int64_t fileSize(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
}

int32_t clampTotal(int64_t total) {
  return total > INT32_MAX ? INT32_MAX : static_cast<int32_t>(total);
}

// The required-files archive, written record by record as the required files are committed and
// put in place under its name once complete. It is opened on the first required file, also when
// that file gets no record (an empty or unreadable one).
class RequiredArchive {
 public:
  explicit RequiredArchive(std::string path) : path_(std::move(path)) {}

  void add(const std::string& name, const std::string& stream) {
    if (path_.empty() || failed_) return;
    if (!writer_.isOpen() && !writer_.open(path_)) {
      failed_ = true;
      return;
    }
    if (!stream.empty()) writer_.add(name, stream);
  }

  // true when an archive was written whole (or none was needed).
  bool finish() {
    if (failed_) return false;
    return !writer_.isOpen() || writer_.finish();
  }

 private:
  std::string path_;
  zp::ArchiveRecordWriter writer_;
  bool failed_ = false;
};

// Every file below the input folder that the packet filters keep, in walk order, with what the
// other filters decide for it.
std::vector<Job> selectFiles(const std::string& input, const std::vector<FilterRule>& rules) {
  std::vector<std::string> files;
  if (!input.empty()) {
    zp::walkFolder(input, [&files](const std::string& relative, const std::string&, uint64_t) {
      files.push_back(relative);
      return true;
    });
  }
  std::vector<Job> jobs;
  jobs.reserve(files.size());
  for (std::string& relative : files) {
    Job job;
    job.full = input + relative;
    job.relative = std::move(relative);
    if (filterMatches(rules, job.full, ZP_STEP_PACKET, ZP_FILTER_EXCLUDE)) continue;
    job.required = !filterMatches(rules, job.full, ZP_STEP_REQUIRE, ZP_FILTER_EXCLUDE) &&
                   filterMatches(rules, job.full, ZP_STEP_REQUIRE, ZP_FILTER_INCLUDE);
    if (filterMatches(rules, job.full, ZP_STEP_COMPRESS, ZP_FILTER_INCLUDE) ||
        !filterMatches(rules, job.full, ZP_STEP_COMPRESS, ZP_FILTER_EXCLUDE)) {
      job.compressed = true;
      job.extract = filterMatches(rules, job.full, ZP_STEP_EXTRACT, ZP_FILTER_INCLUDE) ||
                    !filterMatches(rules, job.full, ZP_STEP_EXTRACT, ZP_FILTER_EXCLUDE);
    }
    jobs.push_back(std::move(job));
  }
  return jobs;
}

// Packs the selected files into the release folder, writing the rows into db. Returns the byte
// total and sets *anyRequired.
int64_t packFolder(MakeRun& run, std::vector<Job> jobs, const std::string& releaseFolder,
                   const std::string& version, const std::string& requireFolder, zp_sqlite* db,
                   zp_make_file_callback onFile, RequiredArchive* archive, bool* anyRequired) {
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  // One worker more than cores: a worker that waits for the disk leaves its core to another.
  unsigned workers = std::min(cores + 1, 9u);
  size_t window = 64;
  for (size_t i = 0; i < jobs.size(); ++i) {
    jobs[i].workPackage = releaseFolder + version + "_" + std::to_string(i % window + 1) + ".zip";
  }

  // Job i is packed while it is within the window ahead of the commits: its work package name
  // is free again once job i - window is committed.
  // Declared before the pool: a worker may still mark a job while the pool stops.
  std::vector<zp::JobDone> built(jobs.size());
  zp::WorkPool pool(jobs.size() > 1 ? workers : 0);
  auto submit = [&](size_t i) {
    if (i < jobs.size()) pool.submit([job = &jobs[i]] { buildPackage(job); }, &built[i]);
  };
  for (size_t i = 0; i < window; ++i) submit(i);
  int64_t total = 0;
  for (size_t i = 0; i < jobs.size(); ++i) {
    pool.waitFor(built[i]);
    Job& job = jobs[i];
    if (job.required) {
      zp_file_copy(job.full.c_str(), (requireFolder + job.relative).c_str(), nullptr, true);
      *anyRequired = true;
      archive->add(job.relative, job.archiveStream);
      std::string().swap(job.archiveStream);
    }
    if (!job.digest.empty()) {
      char error[ZP_SQLITE_ERROR_SIZE] = {0};
      common::ItemRecord row(common::newItem(job.relative.c_str(), job.digest.c_str(),
                                             job.required, job.compressFlag, job.extract,
                                             job.capacity, job.usize, job.fileDigest.c_str(),
                                             job.executable));
      if (row && common::recordItem(error, db, row.get())) {
        ++run.result.files;
        run.result.package_bytes += job.usize;
        run.result.source_bytes += job.capacity;
      } else {
        run.log.line("unzip error. write errmsg=%s file=%s\n", error, job.relative.c_str());
        ++run.result.failed_files;
      }
      total += job.usize;
      if (onFile != nullptr) onFile(job.full.c_str(), clampTotal(total), clampTotal(job.usize));
      std::string package = releaseFolder + job.digest + ".pkg";
      if (zp_file_rename(job.workPackage.c_str(), package.c_str()) != 0 &&
          zp_file_find(package.c_str())) {
        zp_file_remove(job.workPackage.c_str());
      }
    } else {
      ++run.result.failed_files;
      std::string problem =
          job.readError != 0
              ? "cannot read " + job.full + ": " + std::strerror(job.readError)
              : "cannot write the package of " + job.full + " to " + job.workPackage + ": " +
                    std::strerror(job.writeError != 0 ? job.writeError : EIO);
      run.log.line("make: %s\n", problem.c_str());
      if (run.result.refused[0] == '\0') {
        std::snprintf(run.result.refused, sizeof run.result.refused, "%s", problem.c_str());
      }
    }
    submit(i + window);
  }
  pool.stop();
  return total;
}

}  // namespace

void makeRelease(MakeRun& run, const char* path, zp_make_file_callback onFile,
                 zp_make_done_callback onDone, bool encrypted) {
  run.result = zp_make_result{};
  if (run.logPathSet) {
    run.log.open(run.logPath);
  } else {
    run.log.attach(stderr);
  }
  common::loadConfigFile(&run.config, path);
  const char* output = configValue(&run.config, "Output");
  if (output == nullptr) {
    run.result.status = ZP_MAKE_NO_OUTPUT;
    run.log.line("make: the configuration %s names no Output folder; nothing made\n",
                 path != nullptr ? path : "");
    common::releaseConfig(&run.config);
    run.log.close(nullptr);
    return;
  }
  if (run.version == nullptr) run.version = zp_date_time("YMDHFS");
  const std::string version = run.version != nullptr ? run.version : "";
  std::snprintf(run.result.version, sizeof run.result.version, "%s", version.c_str());
  const std::string releaseFolder = withSlash(output) + version + "/";
  const std::string requireFolder = releaseFolder + "require/";
  const std::string input = withSlash(configValue(&run.config, "Input"));
  const char* remote = configValue(&run.config, "Remote");
  const char* require = configValue(&run.config, "Require");
  const char* keyText = configValue(&run.config, "cipherKey");
  const std::string key = keyText != nullptr ? keyText : ZP_DEFAULT_CIPHER_KEY;
  const std::string workDb = releaseFolder + "temp.sqlite";

  std::vector<FilterRule> rules;
  zp_queue_find(run.config.filters, &rules, collectFilter, nullptr);
  // Refused before anything is written: a release made under a mistake is worse than none.
  std::string refusal;
  for (const FilterRule& rule : rules) {
    if (!rule.refused.empty()) {
      refusal = rule.refused;
      break;
    }
  }
  std::vector<Job> jobs;
  if (refusal.empty()) jobs = selectFiles(input, rules);
  const char* local = configValue(&run.config, "Local");
  const common::EngineFileNames names{remote, local != nullptr && *local != '\0' ? local
                                                                                  : "local.sqlite",
                                      require};
  for (size_t i = 0; i < jobs.size() && refusal.empty(); ++i) {
    std::string use = common::engineFileUse(jobs[i].relative, names);
    if (!use.empty()) refusal = jobs[i].relative + ": the update uses this name for " + use;
  }
  if (refusal.empty() && jobs.empty() && !run.allowEmpty) {
    refusal = "no file to package in " + input + " (an empty release is made only on purpose)";
    run.result.status = ZP_MAKE_EMPTY;
  }
  if (!refusal.empty()) {
    if (run.result.status == ZP_MAKE_OK) run.result.status = ZP_MAKE_REFUSED;
    std::snprintf(run.result.refused, sizeof run.result.refused, "%s", refusal.c_str());
    run.log.line("make: refused: %s; nothing made\n", refusal.c_str());
    if (onDone != nullptr) onDone(version.c_str(), 0);
    common::releaseConfig(&run.config);
    zp_strfree(&run.version);
    run.log.close(nullptr);
    return;
  }

  int64_t total = 0;
  bool anyRequired = false;
  bool fresh = false;
  common::Connection connection(zp_sqlite_open(workDb.c_str()));
  zp_sqlite* db = connection.get();
  const bool opened = db != nullptr;
  if (db == nullptr) {
    run.log.line("make: cannot create the work database %s\n", workDb.c_str());
  } else {
    fresh = common::createItemTable(db);
    if (fresh) {
      // What an earlier run of this version left must not leak into this one.
      zp_folder_remove(requireFolder.c_str());
      if (require != nullptr && *require != '\0') zp_file_remove((releaseFolder + require).c_str());
      RequiredArchive archive(require != nullptr && *require != '\0' ? releaseFolder + require
                                                                     : std::string());
      zp_sqlite_begin(db);
      total = packFolder(run, std::move(jobs), releaseFolder, version, requireFolder, db, onFile,
                         &archive, &anyRequired);
      // A release of no file says it is empty on purpose, so that installations do not take it
      // for a broken one.
      if (run.result.files == 0 && run.result.failed_files == 0) {
        char error[ZP_SQLITE_ERROR_SIZE] = {0};
        std::string mark = "pragma user_version = " + std::to_string(common::kEmptyReleaseMark);
        zp_sqlite_execute_sql(db, mark.c_str(), nullptr, nullptr, error);
      }
      zp_sqlite_end(db);
      bool archived = archive.finish();
      run.result.required_archive =
          archived && anyRequired && require != nullptr && *require != '\0';
      if (!archived) {
        run.log.line("make: cannot write the required-files archive %s%s\n", releaseFolder.c_str(),
                     require);
      }
    }
    connection.close();
  }

  if (fresh) {
    if (anyRequired && (require == nullptr || *require == '\0')) {
      run.log.line("make: files are required but the configuration names no Require archive\n");
    }
    if (run.result.failed_files > 0) {
      // Installations would delete every file the release left out: no release without them.
      run.log.line("make: %lld files could not be packaged; no release database written\n",
                   static_cast<long long>(run.result.failed_files));
    } else if (remote != nullptr && *remote != '\0') {
      std::string releaseDb = releaseFolder + remote;
      bool written = false;
      if (encrypted) {
        // The cipher does not report a destination it could not write: the enciphered form is
        // the work database rounded up to whole 8-byte blocks, so its size tells.
        written = zp_encrypt_file(workDb.c_str(), releaseDb.c_str(), key.c_str(), false) &&
                  fileSize(releaseDb) == (fileSize(workDb) + 7) / 8 * 8;
      } else {
        written = zp_file_copy(workDb.c_str(), releaseDb.c_str(), nullptr, true);
      }
      run.result.release_database = written;
      if (!written) {
        // Neither a half-written database nor one of an earlier run of this version may pass
        // for this release's.
        run.log.line("make: cannot write the release database %s\n", releaseDb.c_str());
        zp_file_remove(releaseDb.c_str());
      }
    } else {
      run.log.line("make: the configuration names no Remote database\n");
    }
    zp_file_remove(workDb.c_str());
  } else if (opened) {
    // The work database of an interrupted run is left for the publisher to look at; a release
    // made from it would be partial.
    run.log.line("make: work database %s exists already; nothing packaged\n", workDb.c_str());
  }

  run.result.any_required = anyRequired;
  if (db == nullptr) {
    run.result.status = ZP_MAKE_NO_WORK_DB;
  } else if (!fresh) {
    run.result.status = ZP_MAKE_INTERRUPTED;
  } else if (!run.result.release_database || (anyRequired && !run.result.required_archive)) {
    run.result.status = ZP_MAKE_INCOMPLETE;
  }
  if (onDone != nullptr) onDone(version.c_str(), clampTotal(total));

  common::releaseConfig(&run.config);
  zp_strfree(&run.version);
  run.log.close(nullptr);
}

}  // namespace engine::make
