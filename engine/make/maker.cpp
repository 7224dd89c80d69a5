// The package maker: an input folder becomes a release for the content server.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pugixml.hpp>

#include "engine/common/store.h"
#include "engine/make/pack_cache.h"
#include "engine/make/run.h"
#include "engine/common/reserved.h"
#include "platform/file_system.h"
#include "runtime/file_kit.h"
#include "runtime/gzip.h"
#include "runtime/md5_internal.h"
#include "runtime/work_pool.h"
#include "zephane/compress.h"
#include "zephane/des.h"
#include "zephane/files.h"
#include "zephane/md5.h"
#include "zephane/queue.h"
#include "zephane/sqlite.h"
#include "zephane/strings.h"

// How a release is made: the input folder is walked first and every file's outcome of the
// filters is decided in walk order. A file the pack cache knows unchanged keeps the package it
// got before, linked from the release folder that holds it. Workers compress and digest the
// others, each into a work package of its own name, in an order that keeps every core busy to
// the end (see PackSchedule), while the caller's thread commits them strictly in walk order: the
// required copy, the archive record, the row, the callback and the package's digest name.
// Packages, rows, their order, the archive and the callbacks are therefore exactly those of a
// one-file-at-a-time run without a cache.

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
  // The file before any read, and what shapes its package: the pack cache's key.
  FileStamp stamp;
  std::string settings;
  // What packing it costs, roughly, for the schedule; 0 for a reused package.
  int64_t cost = 0;
  // The package is the cache's, at reuseFrom (below Output), and is linked into the release;
  // so is a required file's copy at requireFrom when that is not empty.
  bool reuse = false;
  std::string reuseFrom;
  std::string requireFrom;
  // Set by the commit: <digest>.pkg lies in the release folder.
  bool packageInPlace = false;
  // Filled by the worker (or from the cache).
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
  // record, as for an empty or unreadable file). Made at the commit, so that files packed early
  // hold no memory while they wait for it.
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
// (at package) is that very gzip stream (same deflate settings); any other file is compressed
// with room for the stream of even a few bytes. A stream that inflates to more than 64 times its
// length gets zero bytes after it, which readers pass over, so that readers bounding the
// expansion accept it.
void buildArchiveStream(Job* job, const std::string& package) {
  // The record is made in memory: a required file too large for that is left to be fetched on
  // its own, as a required file the archive did not bring always is.
  if (job->capacity <= 0 || job->capacity > kArchiveFileLimit) return;
  if (job->compressFlag) {
    job->archiveStream = readAll(package);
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
  PlatformFileStatus info;
  if (platformStatus(job->full, &info)) job->executable = info.executable();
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
}

// Runs on worker threads: nothing may escape. A file that fails here (out of memory) gets no row.
void buildPackage(Job* job) {
  try {
    buildPackageUnguarded(job);
  } catch (...) {
    job->digest.clear();
    job->readError = ENOMEM;
    zp_file_remove(job->workPackage.c_str());
  }
}

// Hands each file that needs packing to one packer, in the run's PackOrder, and lets the
// committing thread wait for the files in walk order. Packing is what takes the time; the
// commits are light, so the order only has to keep the packers busy to the end. In walk order a
// large file met late is packed alone while the others have nothing left: kBalanced takes the
// largest file waiting as soon as the rest would no longer keep the other packers busy for as
// long as it takes (cost times the other packers reaches the cost of the rest), and walk order
// otherwise, so that the commits, and the callbacks, keep flowing.
class PackSchedule {
 public:
  PackSchedule(const std::vector<Job>& jobs, PackOrder order)
      : order_(order), state_(jobs.size(), kDone), cost_(jobs.size(), 0) {
    for (size_t i = 0; i < jobs.size(); ++i) {
      if (jobs[i].reuse) continue;
      state_[i] = kWaiting;
      cost_[i] = jobs[i].cost;
      waitingCost_ += jobs[i].cost;
      bySize_.push_back(i);
    }
    std::stable_sort(bySize_.begin(), bySize_.end(),
                     [this](size_t a, size_t b) { return cost_[a] > cost_[b]; });
  }

  size_t waiting() const { return bySize_.size(); }
  void setPackers(unsigned packers) { packers_ = std::max(1u, packers); }

  // The next file for a packer, or -1 when none waits or the run is ending.
  long take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_) return -1;
    while (walk_ < state_.size() && state_[walk_] != kWaiting) ++walk_;
    while (large_ < bySize_.size() && state_[bySize_[large_]] != kWaiting) ++large_;
    if (walk_ >= state_.size()) return -1;
    size_t pick = walk_;
    if (order_ == PackOrder::kLargestFirst) {
      pick = bySize_[large_];
    } else if (order_ == PackOrder::kBalanced) {
      size_t largest = bySize_[large_];
      int64_t cost = cost_[largest];
      if (cost * static_cast<int64_t>(packers_ - 1) >= waitingCost_ - cost) pick = largest;
    }
    takeLocked(pick);
    return static_cast<long>(pick);
  }

  void finished(size_t i) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      state_[i] = kDone;
    }
    packed_.notify_all();
  }

  // Waits until file i is packed, and true then. false when no packer has taken it yet: it is
  // then the caller's to pack.
  bool await(size_t i) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (state_[i] == kWaiting) {
      takeLocked(i);
      return false;
    }
    packed_.wait(lock, [this, i] { return state_[i] == kDone; });
    return true;
  }

  // No packer takes another file; those packing finish theirs.
  void cancel() {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
  }

 private:
  enum State : unsigned char { kWaiting, kTaken, kDone };

  void takeLocked(size_t i) {
    state_[i] = kTaken;
    waitingCost_ -= cost_[i];
  }

  const PackOrder order_;
  unsigned packers_ = 1;
  std::mutex mutex_;
  std::condition_variable packed_;
  std::vector<State> state_;
  std::vector<int64_t> cost_;
  std::vector<size_t> bySize_;  // the files to pack, costliest first (walk order among equals)
  size_t walk_ = 0;             // no file before it waits
  size_t large_ = 0;            // no file before it in bySize_ waits
  int64_t waitingCost_ = 0;
  bool cancelled_ = false;
};

// The cache's package is known to be there; it becomes the release's under the same name:
// linked, or where the file system will not link (another device, a limit on links), copied
// under a temporary name and renamed. false when neither works (the file is packed then).
bool placeReused(const std::string& from, const std::string& to, int64_t size) {
  if (platformHardLink(from, to)) return true;
  PlatformFileStatus info;
  // The same name already: the same folder (a release made again), or a file of the same
  // content committed before.
  if (errno == EEXIST && platformLinkStatus(to, &info) &&
      info.kind == PlatformFileKind::kRegular && info.size == size) {
    return true;
  }
  long long length = 0;
  zp::UniqueFile in = zp::openRegularStream(from.c_str(), &length);
  if (!in || length != size) return false;
  zp::AtomicFile out;
  if (!out.open(to)) return false;
  std::unique_ptr<char[]> buffer(new char[256 * 1024]);
  size_t got = 0;
  while ((got = std::fread(buffer.get(), 1, 256 * 1024, in.get())) > 0) {
    if (!out.write(buffer.get(), got)) return false;
  }
  if (std::ferror(in.get()) || static_cast<int64_t>(out.written()) != size) return false;
  return out.commit() == zp::AtomicFile::Outcome::kOk;
}

int64_t realTimeNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What the required-files archive of these files holds, as a digest: its records are made from
// each required file's name, package and size alone, in walk order. "" while a required file has
// no package.
std::string archiveSignature(const std::vector<Job>& jobs) {
  zp::Md5 md5;
  std::string line = "records of at most " + std::to_string(kArchiveFileLimit) + " bytes, " +
                     packSettings(false, false, false) + "\n";
  md5.update(line.data(), line.size());
  for (const Job& job : jobs) {
    if (!job.required) continue;
    if (job.digest.empty()) return "";
    line = job.relative;
    line += '\0';
    line += (job.compressFlag ? "gzip " : "plain ") + job.digest + " " + job.fileDigest + " " +
            std::to_string(job.capacity) + "\n";
    md5.update(line.data(), line.size());
  }
  return md5.finishHex();
}

// Each file's stamp and settings, and for those the cache knows unchanged, the package it got:
// taken only when it still lies in its release folder with its size, and when what the cache
// says agrees with what the filters decide now; and a required file's copy when it is still the
// one the maker made. When every required file is taken so, also the required-files archive of
// the same records (named requireName, "" for none) that a make left: its path, or "".
std::string planPackages(std::vector<Job>& jobs, PackCache* cache, const std::string& output,
                         const std::string& requireName) {
  bool everyRequiredReused = true;
  bool anyRequired = false;
  for (Job& job : jobs) {
    anyRequired = anyRequired || job.required;
    stampFile(job.full, &job.stamp);
    job.settings = packSettings(job.required, job.compressed, job.extract);
    PackedFile packed;
    if (cache != nullptr && cache->find(job.relative, job.stamp, job.settings, &packed) &&
        (packed.compressed ? job.compressed && packed.extract == job.extract : !packed.extract)) {
      std::string from = output + packed.release + "/" + packed.digest + ".pkg";
      PlatformFileStatus info;
      if (platformLinkStatus(from, &info) && info.kind == PlatformFileKind::kRegular &&
          info.size == packed.usize) {
        job.reuse = true;
        job.reuseFrom = std::move(from);
        job.digest = std::move(packed.digest);
        job.fileDigest = std::move(packed.fileDigest);
        job.capacity = packed.capacity;
        job.usize = packed.usize;
        job.compressFlag = packed.compressed;
        job.executable = packed.executable;
        std::string copy = output + packed.release + "/require/" + job.relative;
        if (job.required && !packed.requireCopy.empty() &&
            madeFileStamp(copy) == packed.requireCopy) {
          job.requireFrom = std::move(copy);
        }
        continue;
      }
    }
    everyRequiredReused = everyRequiredReused && !job.required;
    // Storing a file costs its reading and digest; compressing it several times that.
    int64_t size = std::max<int64_t>(job.stamp.size, 0);
    job.cost = job.compressed ? size : size / 8;
  }
  ArchiveEntry archive;
  if (cache == nullptr || requireName.empty() || !anyRequired || !everyRequiredReused ||
      !cache->findArchive(requireName, archiveSignature(jobs), &archive)) {
    return "";
  }
  std::string from = output + archive.release + "/" + requireName;
  return madeFileStamp(from) == archive.stamp ? from : "";
}

// The cache's entries for this release: every committed file whose package is in place and
// whose stamps had settled when the maker looked at it (examinedNs), with its required copy as it
// lies in requireFolder now.
std::vector<PackCacheEntry> cacheEntries(const std::vector<Job>& jobs, const std::string& version,
                                         const std::string& requireFolder, int64_t examinedNs,
                                         int64_t settleNs) {
  std::vector<PackCacheEntry> entries;
  for (const Job& job : jobs) {
    const FileStamp& stamp = job.stamp;
    if (!job.packageInPlace || stamp.size < 0 ||
        examinedNs - std::max(stamp.mtimeNs, stamp.ctimeNs) < settleNs) {
      continue;
    }
    PackCacheEntry entry;
    entry.relative = job.relative;
    entry.stamp = stamp;
    entry.settings = job.settings;
    entry.packed = PackedFile{job.digest,     job.fileDigest,   job.capacity,
                              job.usize,      job.compressFlag, job.extract,
                              job.executable, version,          ""};
    if (job.required) entry.packed.requireCopy = madeFileStamp(requireFolder + job.relative);
    entries.push_back(std::move(entry));
  }
  return entries;
}

// -1 when the file cannot be examined.
int64_t fileSize(const std::string& path) {
  PlatformFileStatus info;
  return platformStatus(path, &info) ? info.size : -1;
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

  // Takes the archive an earlier make wrote with the very records this one would write, instead
  // of writing them. false when it cannot be put in place.
  bool adopt(const std::string& from, int64_t size) {
    return !path_.empty() && !writer_.isOpen() && placeReused(from, path_, size);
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
// other filters decide for it. The walk order is the byte order of the relative paths, not the
// order the system lists a folder in (a hash order on Linux, name order on Windows), so that the
// same folder gives the same release database and archive on every system and every disk.
// Sorted paths keep a folder's files together, so this is still a walk, depth first.
std::vector<Job> selectFiles(const std::string& input, const std::vector<FilterRule>& rules) {
  std::vector<std::string> files;
  if (!input.empty()) {
    zp::walkFolder(input, [&files](const std::string& relative, const std::string&, uint64_t) {
      files.push_back(relative);
      return true;
    });
  }
  std::sort(files.begin(), files.end());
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

// Packs the selected files into the release folder (planPackages has run), writing the rows into
// db, and the required-files archive, or takes that from archiveFrom (planPackages' choice; ""
// for none). Returns the byte total and sets *anyRequired.
int64_t packFolder(MakeRun& run, std::vector<Job>& jobs, const std::string& releaseFolder,
                   const std::string& version, const std::string& requireFolder, zp_sqlite* db,
                   zp_make_file_callback onFile, RequiredArchive* archive,
                   std::string archiveFrom, bool* anyRequired) {
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  // One worker more than cores: a worker that waits for the disk leaves its core to another.
  unsigned workers = std::min(cores + 1, 9u);
  // Every file has a work package name of its own: files are packed in any order and wait for
  // their commit under it.
  for (size_t i = 0; i < jobs.size(); ++i) {
    jobs[i].workPackage = releaseFolder + version + "_" + std::to_string(i + 1) + ".zip";
  }

  // Declared before the pool: packers use both until the pool has stopped.
  PackSchedule schedule(jobs, run.packOrder);
  zp::WorkPool pool(schedule.waiting() > 1
                        ? static_cast<unsigned>(std::min<size_t>(workers, schedule.waiting()))
                        : 0);
  // However this function is left, no packer starts another file.
  struct CancelOnExit {
    PackSchedule& schedule;
    ~CancelOnExit() { schedule.cancel(); }
  } cancelOnExit{schedule};
  schedule.setPackers(pool.threads());
  for (unsigned t = 0; t < pool.threads(); ++t) {
    pool.submit([&schedule, &jobs] {
      for (long i; (i = schedule.take()) >= 0;) {
        buildPackage(&jobs[static_cast<size_t>(i)]);
        schedule.finished(static_cast<size_t>(i));
      }
    });
  }
  // A required file's record, from its package where that is the stream.
  auto addRecord = [&](Job& job) {
    if (!job.digest.empty()) {
      buildArchiveStream(&job, job.reuse || job.packageInPlace
                                   ? releaseFolder + job.digest + ".pkg"
                                   : job.workPackage);
    }
    archive->add(job.relative, job.archiveStream);
    std::string().swap(job.archiveStream);
  };
  int64_t total = 0;
  for (size_t i = 0; i < jobs.size(); ++i) {
    Job& job = jobs[i];
    // Without a worker (or before one took it) the file is packed here.
    if (!schedule.await(i)) {
      buildPackage(&job);
      schedule.finished(i);
    }
    if (job.reuse) {
      if (placeReused(job.reuseFrom, releaseFolder + job.digest + ".pkg", job.usize)) {
        if (!job.compressFlag) job.extract = false;  // as the packer decides for a plain package
      } else {
        // Gone or unreadable since it was looked at: packed after all, and the archive of
        // the same records is no longer known to be this one's.
        job.reuse = false;
        job.digest.clear();
        job.requireFrom.clear();
        buildPackage(&job);
        if (job.required && !archiveFrom.empty()) {
          archiveFrom.clear();
          for (size_t k = 0; k < i; ++k) {
            if (jobs[k].required) addRecord(jobs[k]);
          }
        }
      }
    }
    if (job.required) {
      const std::string copy = requireFolder + job.relative;
      bool linked = false;
      if (!job.requireFrom.empty()) {
        zp_folder_make(copy.c_str());
        linked = platformHardLink(job.requireFrom, copy);
      }
      if (!linked) {
        // Never written where it lies: a copy left there may be linked from another release.
        zp_file_remove(copy.c_str());
        zp_file_copy(job.full.c_str(), copy.c_str(), nullptr, true);
      }
      *anyRequired = true;
      if (archiveFrom.empty()) addRecord(job);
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
      if (job.reuse) {
        job.packageInPlace = true;
        ++run.reusedFiles;
      } else {
        std::string package = releaseFolder + job.digest + ".pkg";
        if (zp_file_rename(job.workPackage.c_str(), package.c_str()) == 0) {
          job.packageInPlace = true;
        } else if (zp_file_find(package.c_str())) {
          job.packageInPlace = true;
          zp_file_remove(job.workPackage.c_str());
        }
        ++run.packedFiles;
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
  }
  pool.stop();
  if (!archiveFrom.empty()) {
    PlatformFileStatus info;
    if (!platformLinkStatus(archiveFrom, &info) || !archive->adopt(archiveFrom, info.size)) {
      for (Job& job : jobs) {
        if (job.required) addRecord(job);
      }
    }
  }
  return total;
}

}  // namespace

void makeRelease(MakeRun& run, const char* path, zp_make_file_callback onFile,
                 zp_make_done_callback onDone, bool encrypted) {
  run.result = zp_make_result{};
  run.reusedFiles = 0;
  run.packedFiles = 0;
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
  // The release folder would take the pack cache's place beside it.
  if (refusal.empty() && version.compare(0, std::strlen(kPackCacheName), kPackCacheName) == 0) {
    refusal = "the release name " + version + " is the maker's own pack cache in " + output;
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
      const std::string requireName = require != nullptr ? require : "";
      const std::string archivePath = requireName.empty() ? "" : releaseFolder + requireName;
      const std::string outputFolder = withSlash(output);
      PackCache cache;
      std::string cacheProblem;
      const bool cached = cache.open(outputFolder, &cacheProblem);
      if (!cacheProblem.empty()) {
        run.log.line("make: the pack cache %s%s is refused (%s); every file is packed\n",
                     outputFolder.c_str(), kPackCacheName, cacheProblem.c_str());
      }
      // Before any file is looked at: stamps from this moment on have not settled.
      const int64_t examinedNs = realTimeNs();
      std::string archiveFrom =
          planPackages(jobs, cached ? &cache : nullptr, outputFolder, requireName);
      cache.close();  // all it can tell is told; the new cache replaces it below

      // What an earlier run of this version left must not leak into this one. Its required
      // copies and archive are set aside rather than removed at once: where the cache vouched
      // for them, this run links them from there.
      const std::string aside = ".zptmp-" + std::to_string(static_cast<long>(platformProcessId()));
      const std::string requireAside = releaseFolder + "require" + aside + "/";
      zp_folder_remove(requireAside.c_str());
      const bool requireSetAside =
          zp_file_rename((releaseFolder + "require").c_str(),
                         (releaseFolder + "require" + aside).c_str()) == 0;
      zp_folder_remove(requireFolder.c_str());
      for (Job& job : jobs) {
        if (job.requireFrom.compare(0, requireFolder.size(), requireFolder) != 0) continue;
        job.requireFrom = requireSetAside
                              ? requireAside + job.requireFrom.substr(requireFolder.size())
                              : std::string();
      }
      const std::string archiveAside = archivePath.empty() ? "" : archivePath + aside;
      if (!archivePath.empty()) {
        zp_file_remove(archiveAside.c_str());
        const bool archiveSetAside =
            zp_file_rename(archivePath.c_str(), archiveAside.c_str()) == 0;
        zp_file_remove(archivePath.c_str());
        if (archiveFrom == archivePath) archiveFrom = archiveSetAside ? archiveAside : "";
      }

      RequiredArchive archive(archivePath);
      zp_sqlite_begin(db);
      total = packFolder(run, jobs, releaseFolder, version, requireFolder, db, onFile, &archive,
                         archiveFrom, &anyRequired);
      // A release of no file says it is empty on purpose, so that installations do not take it
      // for a broken one.
      if (run.result.files == 0 && run.result.failed_files == 0) {
        char error[ZP_SQLITE_ERROR_SIZE] = {0};
        std::string mark = "pragma user_version = " + std::to_string(common::kEmptyReleaseMark);
        zp_sqlite_execute_sql(db, mark.c_str(), nullptr, nullptr, error);
      }
      zp_sqlite_end(db);
      bool archived = archive.finish();
      run.result.required_archive = archived && anyRequired && !requireName.empty();
      if (!archived) {
        run.log.line("make: cannot write the required-files archive %s%s\n", releaseFolder.c_str(),
                     require);
      }
      zp_folder_remove(requireAside.c_str());
      if (!archiveAside.empty()) zp_file_remove(archiveAside.c_str());

      // Also after a failed run: what was packed is in place and need not be packed again. The
      // copies and the archive are recorded as they lie now, once nothing links or unlinks them.
      if (isReleaseName(version)) {
        ArchiveEntry made{requireName, archiveSignature(jobs), version, ""};
        if (run.result.required_archive && !made.signature.empty()) {
          made.stamp = madeFileStamp(archivePath);
        }
        std::string cacheError;
        if (!writePackCache(
                outputFolder,
                cacheEntries(jobs, version, requireFolder, examinedNs, run.cacheSettleNs),
                made.stamp.empty() ? nullptr : &made, &cacheError)) {
          run.log.line("make: cannot write the pack cache %s%s (%s)\n", outputFolder.c_str(),
                       kPackCacheName, cacheError.c_str());
        }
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
