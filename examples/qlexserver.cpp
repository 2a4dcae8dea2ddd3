// QLBASE - base library of the Quillon mail system.
//
// qlexserver: a small mail server on the library's installed interface. It
// loads its profile, listens on the pipe of the profile's :SESSION tag, and
// serves each connection on a worker of a bounded pool with the exchange of
// <qlbase/store/exchange.h>: a logon checked against the profile's :ACCESS
// tags, then notes, which the library's folder store keeps durably in the
// folder file, and requests, which it answers with the folder's index.
//
//   qlexserver PROFILE [CONNECTIONS]   stop after CONNECTIONS (0: never)
//
// The profile, for example:
//   :SESSION name=Server pipeclass=PIPESOCK address='/tmp/ql.sock' timeout=10000
//            maxclients=256 logontimeout=10000 maxnotesize=16777216 logondelay=250.
//   :ACCESS  userid=alice password=secret.        (one tag per user)
//   :FOLDER  name=Inbox file='/tmp/inbox.qlf'.
//
// maxclients= connections are served at once; the next one is answered
// that the server is busy and closed. A peer has logontimeout= ms from its
// connection to a complete logon. Before it, no record may exceed 64 KiB;
// after it, no note may exceed maxnotesize= bytes. Each refused logon makes
// the next answer to that peer (its address, or its user on a socket path)
// wait longer, from logondelay= ms on.
//
// Passwords are compared in constant time and never written to a log line
// or to the output.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <qlbase/core/log.h>
#include <qlbase/mail/folder.h>
#include <qlbase/mail/index.h>
#include <qlbase/notes/note.h>
#include <qlbase/object/avpstr.h>
#include <qlbase/object/startup.h>
#include <qlbase/pipe/pipemem.h>
#include <qlbase/session/mengine.h>
#include <qlbase/session/session.h>
#include <qlbase/store/exchange.h>
#include <qlbase/store/exserver.h>
#include <qlbase/store/folderstore.h>
#include <qlbase/util/strgml.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The server's variants of the folder and the note.
class SFOLDER : public FOLDER {
  QL_CLASS(SFOLDER, M_QLANY)

 protected:
  SFOLDER() noexcept = default;
  ~SFOLDER() override = default;
};
QL_DEFINE_CLASS_EX(SFOLDER, FOLDER, M_QLANY, 1, 0, static)

class SNOTE : public NOTE {
  QL_CLASS(SNOTE, M_NOTE)

 protected:
  SNOTE() noexcept = default;
  ~SNOTE() override = default;
};
QL_DEFINE_CLASS_EX(SNOTE, NOTE, M_NOTE, 1, 0, static)

constexpr ULONG kTimeout = 640;  // no peer came in time; wait again

using Clock = std::chrono::steady_clock;

std::mutex outputLock;  // one line at a time from the workers

__attribute__((format(printf, 1, 2))) void Say(const char* format, ...) {
  const std::lock_guard<std::mutex> hold(outputLock);
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
}

// A value of a profile tag as a std::string ("" when absent).
std::string TagValue(const char* tag, const char* name) {
  ULONG length = 0;
  MemPtr<char> value(GmlStrParseValue(name, tag, &length, nullptr));
  return value ? std::string(value.get()) : std::string();
}

ULONG TagNumber(const char* tag, const char* name, ULONG fallback) {
  const std::string value = TagValue(tag, name);
  if (value.empty()) return fallback;
  char* end = nullptr;
  const unsigned long n = std::strtoul(value.c_str(), &end, 10);
  return end != value.c_str() && *end == '\0' && n <= 0xFFFFFFFFUL ? static_cast<ULONG>(n)
                                                                   : fallback;
}

// The values of the profile's entries of that tag name.
std::vector<std::string> ProfileTags(MENGINE* engine, const char* name) {
  std::vector<std::string> tags;
  for (LISTITEM* item = engine->MailEngineQueryProfileList()->ListQueryFirstItem(); item != nullptr;
       item = item->ListItemQueryNext()) {
    auto* tag = static_cast<AVPSTR*>(item);
    if (std::strcmp(tag->AvpQueryAttr(), name) == 0 && tag->AvpStrQueryValue() != nullptr) {
      tags.emplace_back(tag->AvpStrQueryValue());
    }
  }
  return tags;
}

// Who is at the other end, as far as the socket tells: the address of a
// TCP peer, the user of a peer on a socket path. Refusals are counted per
// peer.
std::string PeerOf(int fd) {
  sockaddr_storage ss{};
  socklen_t length = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &length) == 0) {
    char text[INET6_ADDRSTRLEN] = "";
    if (ss.ss_family == AF_INET) {
      (void)inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, text, sizeof text);
      return text;
    }
    if (ss.ss_family == AF_INET6) {
      (void)inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, text,
                      sizeof text);
      return text;
    }
    if (ss.ss_family == AF_UNIX) {
      ucred cred{};
      socklen_t credLength = sizeof cred;
      if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &credLength) == 0) {
        return "uid " + std::to_string(cred.uid);
      }
    }
  }
  return "unknown peer";
}

// Ends connections whose logon is not complete by their deadline: it shuts
// the socket down, so that the worker's read returns at once whatever the
// pipe's own time-out. A worker leaves the watch before it closes its
// socket, so a descriptor number used again is never touched.
class Watchdog {
 public:
  Watchdog() : thread_(&Watchdog::Run, this) {}
  ~Watchdog() {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  void Watch(ULONG number, int fd, Clock::time_point deadline) {
    const std::lock_guard<std::mutex> hold(lock_);
    watched_[number] = {fd, deadline, false};
    changed_.notify_all();
  }
  // Keeps a refused connection open for reading a moment, so that a peer
  // still writing its logon is not cut off before it reads the refusal;
  // then closes it. Past a few at once, closes at once.
  void Linger(int fd) {
    const std::lock_guard<std::mutex> hold(lock_);
    if (lingering_.size() >= kMaxLingering) {
      close(fd);
      return;
    }
    lingering_.push_back({fd, Clock::now() + std::chrono::seconds(1)});
    changed_.notify_all();
  }
  // Whether the deadline had passed.
  bool Leave(ULONG number) {
    const std::lock_guard<std::mutex> hold(lock_);
    const auto it = watched_.find(number);
    if (it == watched_.end()) return false;
    const bool expired = it->second.expired;
    watched_.erase(it);
    return expired;
  }

 private:
  struct Entry {
    int fd;
    Clock::time_point deadline;
    bool expired;
  };
  void Run() {
    std::unique_lock<std::mutex> hold(lock_);
    while (!stop_) {
      Clock::time_point next = Clock::now() + std::chrono::seconds(1);
      const Clock::time_point now = Clock::now();
      for (auto& [number, e] : watched_) {
        if (e.expired) continue;
        if (e.deadline <= now) {
          (void)shutdown(e.fd, SHUT_RDWR);
          e.expired = true;
        } else if (e.deadline < next) {
          next = e.deadline;
        }
      }
      for (auto it = lingering_.begin(); it != lingering_.end();) {
        unsigned char sink[512];
        while (recv(it->fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
        if (it->until <= now) {
          close(it->fd);
          it = lingering_.erase(it);
        } else {
          if (it->until < next) next = it->until;
          ++it;
        }
      }
      changed_.wait_until(hold, next);
    }
    for (const Lingering& l : lingering_) close(l.fd);
  }
  struct Lingering {
    int fd;
    Clock::time_point until;
  };
  static constexpr std::size_t kMaxLingering = 64;
  std::vector<Lingering> lingering_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::map<ULONG, Entry> watched_;
  bool stop_ = false;
  std::thread thread_;
};

// At most max connections at once, each on a thread of its own; threads
// are made only when none is free and stay for the next connection, so the
// number of threads never passes max however many connections come.
class Pool {
 public:
  explicit Pool(ULONG max) : max_(max) {}
  ~Pool() {
    {
      std::unique_lock<std::mutex> hold(lock_);
      idle_.wait(hold, [this] { return busy_ == 0; });
      stop_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  // False when max connections are still served after a short grace: a
  // worker that is just winding its connection down frees its place.
  template <class Job>
  bool Submit(Job&& job) {
    std::unique_lock<std::mutex> hold(lock_);
    if (!idle_.wait_for(hold, std::chrono::milliseconds(50), [this] { return busy_ < max_; })) {
      return false;
    }
    ++busy_;
    jobs_.emplace_back(std::forward<Job>(job));
    if (threads_.size() < busy_) {
      threads_.emplace_back(&Pool::Run, this);
    } else {
      work_.notify_one();
    }
    return true;
  }
  ULONG Threads() {
    const std::lock_guard<std::mutex> hold(lock_);
    return static_cast<ULONG>(threads_.size());
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      work_.wait(hold, [this] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      hold.unlock();
      job();
      job = nullptr;
      hold.lock();
      --busy_;
      idle_.notify_all();
    }
  }
  const ULONG max_;
  std::mutex lock_;
  std::condition_variable work_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  ULONG busy_ = 0;  // connections queued or being served
  bool stop_ = false;
};

struct Settings {
  ULONG maxClients = 256;
  ULONG logonTimeout = 10000;  // ms
};

// Tells a connection past the maximum that the server is busy, and closes
// it. The answer is a few bytes on a new socket: it never waits.
void Refuse(Watchdog* watchdog, int fd, ULONG number, ULONG max) {
  ObjPtr<PIPEMEM> bytes(ObjNew<PIPEMEM>());
  void* block = nullptr;
  ULONG size = 0;
  if (bytes && ExchangeWriteReply(bytes.get(), EXCHANGE_LOGON_REPLY, EXCHANGE_BUSY) == 0) {
    (void)bytes->PipeMemGetWriteBuffer(&block, &size);
  }
  if (block != nullptr) (void)send(fd, block, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  MemFreeMem(__FILE__, __LINE__, block);
  (void)shutdown(fd, SHUT_WR);
  watchdog->Linger(fd);
  Say("connection %u: refused, %u clients are served already\n", number, max);
  QL_LOG(4, "qlexserver: connection %u refused: %u clients are served already", number, max);
}

void Report(ULONG number, const EXSERVERRESULT& r, bool late, ULONG timeout) {
  switch (r.end) {
    case ExServerEnd::kNoLogon:
      if (late) {
        Say("connection %u: no logon within %u ms, ended\n", number, timeout);
      } else {
        Say("connection %u: no logon, ended\n", number);
      }
      break;
    case ExServerEnd::kRefused:
      Say("connection %u: logon of '%s' refused\n", number, r.userID.c_str());
      break;
    case ExServerEnd::kClosed:
      Say("connection %u: %u notes stored, closed\n", number, r.ulStored);
      break;
    case ExServerEnd::kNotWhole:
      Say("connection %u: %u notes stored, then a record not whole (rc=0x%X), ended\n", number,
          r.ulStored, r.rc);
      break;
    case ExServerEnd::kOutOfPlace:
      Say("connection %u: a record of type %u out of place, ended\n", number, r.usType);
      break;
    case ExServerEnd::kTooLarge:
      Say("connection %u: %u notes stored, then a record past its bound, ended\n", number,
          r.ulStored);
      break;
    case ExServerEnd::kStoreFailed:
      Say("connection %u: %u notes stored, then the store failed (rc=0x%X), ended\n", number,
          r.ulStored, r.rc);
      break;
    case ExServerEnd::kReplyFailed:
      Say("connection %u: %u notes stored, then an answer failed (rc=0x%X), ended\n", number,
          r.ulStored, r.rc);
      break;
  }
}

// One connection, on a worker of the pool: the session and its pipe belong
// to this thread.
void Serve(EXSERVER* server, AVPSTR* params, Watchdog* watchdog, const Settings& settings,
           int fd, ULONG number) {
  watchdog->Watch(number, fd, Clock::now() + std::chrono::milliseconds(settings.logonTimeout));
  ObjPtr<SESSION> session(SESSION::ClassObject()->SessionCreate(params));
  PIPE* pipe = session ? session->SessionQueryPipe() : nullptr;
  if (pipe == nullptr || !ObjIsA(pipe, PIPEBUF::ClassObject()) ||
      pipe->PipeSetWriteConnection(static_cast<ULONG>(fd), 0) != 0) {
    (void)watchdog->Leave(number);
    close(fd);
    Say("connection %u: no session, ended\n", number);
    return;
  }
  auto* peer = static_cast<PIPEBUF*>(pipe);
  EXSERVERRESULT result;
  const bool loggedOn = server->ExServerLogOn(peer, PeerOf(fd).c_str(), &result) != FALSE;
  const bool late = watchdog->Leave(number);
  if (loggedOn && !late) {
    (void)session->SessionSetUserID(result.userID.c_str());
    (void)session->SessionSetSessionStatus(SESSION_STATUS_LOGGED_ON);
    server->ExServerRun(peer, &result);
  } else if (loggedOn) {
    result.end = ExServerEnd::kNoLogon;
  }
  Report(number, result, late, settings.logonTimeout);
  (void)session->SessionSetSessionStatus(SESSION_STATUS_CLOSING);
  (void)pipe->PipeClose();
}

AVPSTR* SessionTag(MENGINE* engine) {
  AVP* entry = engine->MailEngineQueryProfileList()->ListFindAttr("SESSION");
  return ObjIsA(entry, AVPSTR::ClassObject()) ? static_cast<AVPSTR*>(entry) : nullptr;
}

int Run(MENGINE* engine, const char* profile, unsigned long limit) {
  if (const ULONG rc = engine->MailEngineLoadProfile(profile); rc != 0) {
    std::fprintf(stderr, "qlexserver: cannot load the profile '%s', rc=0x%X\n", profile, rc);
    return 1;
  }
  const std::vector<std::string> folders = ProfileTags(engine, "FOLDER");
  const std::string file = folders.empty() ? std::string() : TagValue(folders[0].c_str(), "file");
  AVPSTR* params = SessionTag(engine);
  ObjPtr<SESSION> listening(params != nullptr ? SESSION::ClassObject()->SessionCreate(params)
                                              : nullptr);
  PIPE* pipe = listening ? listening->SessionQueryPipe() : nullptr;
  if (pipe == nullptr || file.empty()) {
    std::fprintf(stderr,
                 "qlexserver: the profile needs a :SESSION tag whose pipe class loads "
                 "and a :FOLDER tag with a file\n");
    return 1;
  }
  const char* tag = params->AvpStrQueryValue();
  Settings settings;
  settings.maxClients = TagNumber(tag, "maxclients", settings.maxClients);
  settings.logonTimeout = TagNumber(tag, "logontimeout", settings.logonTimeout);
  if (settings.maxClients == 0) settings.maxClients = 1;
  FOLDERSTORE store;
  if (const ULONG rc = store.FolderStoreOpen(file.c_str(), 0); rc != 0) {
    std::fprintf(stderr, "qlexserver: cannot read the folder file '%s', rc=0x%X\n", file.c_str(),
                 rc);
    return 1;
  }
  EXSERVER server(&store);
  for (const std::string& access : ProfileTags(engine, "ACCESS")) {
    server.ExServerAddUser(TagValue(access.c_str(), "userid").c_str(),
                           TagValue(access.c_str(), "password").c_str());
  }
  server.ExServerSetLimits(0, TagNumber(tag, "maxnotesize", 0));
  const ULONG delay = TagNumber(tag, "logondelay", EXSERVER_DEFAULT_DELAY);
  server.ExServerSetDelay(delay, delay == 0 ? 0 : EXSERVER_DEFAULT_DELAY_MAX);
  if (const ULONG rc = pipe->PipeMake(); rc != 0) {
    std::fprintf(stderr, "qlexserver: cannot listen, rc=0x%X\n", rc);
    return 1;
  }
  (void)listening->SessionSetSessionStatus(SESSION_STATUS_LISTENING);
  Say("listening, %u notes held\n", store.FolderStoreQueryCount());
  {
    Watchdog watchdog;
    Pool pool(settings.maxClients);
    for (ULONG number = 1; limit == 0 || number <= limit;) {
      ULONG connection = 0;
      USHORT sub = 0;
      const ULONG rc = pipe->PipeQueryReadConnection(&connection, &sub);
      if (rc == kTimeout) continue;
      if (rc != 0) {
        std::fprintf(stderr, "qlexserver: accept failed, rc=0x%X\n", rc);
        break;
      }
      const int fd = static_cast<int>(connection);
      const ULONG n = number++;
      if (!pool.Submit([&server, params, &watchdog, &settings, fd, n] {
            Serve(&server, params, &watchdog, settings, fd, n);
          })) {
        Refuse(&watchdog, fd, n, settings.maxClients);
      }
    }
  }
  (void)pipe->PipeClose();
  Say("stopped, %u notes held\n", store.FolderStoreQueryCount());
  Say("%u flushes of the folder file\n", store.FolderStoreQueryFlushCount());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: qlexserver PROFILE [CONNECTIONS]\n");
    return 2;
  }
  LogSetOutputDestination(0);
  const unsigned long limit = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 0;
  ObjPtr<MENGINE> engine(SFOLDERNewClass(1, 0) != nullptr && SNOTENewClass(1, 0) != nullptr
                             ? ObjNew<MENGINE>()
                             : nullptr);
  if (!engine) {
    std::fprintf(stderr, "qlexserver: no mail engine\n");
    return 1;
  }
  pServerMailEngine = engine.get();
  (void)engine->MailEngineInitObjClass(TRUE);
  // Every class without a server variant here is read as its base class.
  (void)ExchangeSetDefaultClasses(engine.get());
  const int rc = Run(engine.get(), argv[1], limit);
  pServerMailEngine = nullptr;
  return rc;
}
