// Load generator and fake streaming upstream for the end-to-end benchmark (bench/run.py).
//
//   loadgen ports N
//   loadgen rate --port P --path PATH [--header 'k: v']... --body-file F --rate TICKS_PER_S
//                --concurrency C --duration S [--warmup S]
//   loadgen stream --port P --path PATH --body-file F --streams N [--ramp-ms MS] [--timeout S]
//   loadgen serve-stream [--port P] [--events N] [--pace-ms MS] [--lifetime S]
//   loadgen startup --port P [--path PATH] [--runs N] [--cpu N] -- COMMAND ARGS...
//
// Every client mode prints one JSON object on stdout; serve-stream prints {"port":P} once it listens.
// Only loopback addresses are ever used.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <queue>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

// Puts load on an HTTP server on loopback, times its start, or plays the streaming server behind
// it, with main choosing one mode per process. The rate and stream modes build the request bytes
// once, send them over non-blocking sockets driven by one epoll loop, and pass what comes back
// through ResponseReader, which finds where a response ends. Their samples are nanosecond
// differences that summary sorts and turns into JSON fields. The stream mode and the fake upstream
// are tied by the "t" field: event_chunk writes it and stamp_of reads it, so both must run on one
// machine for the clocks to agree. Each mode keeps its state in locals that its lambdas capture by
// reference.
extern char** environ;

namespace {

// The timerfds below are created on the same CLOCK_MONOTONIC, so a value from here, plus an
// offset, can go straight to arm_timer as an absolute time.
int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Marked noreturn so that callers such as Args::required need no return after it. The message goes
// to stderr, which keeps stdout for the JSON result.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "loadgen: %s\n", what.c_str());
  std::exit(2);
}

// Reads the current flags first and adds O_NONBLOCK, so other status flags on the descriptor
// survive.
void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Turns off Nagle's algorithm: a small request or event would otherwise wait for the
// acknowledgement of earlier data, and that wait would show up in the measured times.
void set_nodelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Port 0 gives an address that lets the kernel choose a port at bind; cmd_ports and
// cmd_serve_stream then read the choice back with getsockname.
sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Blocking connect; the socket is made non-blocking afterwards. -1 on failure.
int connect_blocking(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  auto a = loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  set_nodelay(fd);
  set_nonblocking(fd);
  return fd;
}

// Header names and the "close" token are case-insensitive in HTTP. The cast to unsigned char is
// needed because std::tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Returns a view into the caller's bytes, so the result lives no longer than the text passed in.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

struct HeadInfo {
  // Empty means that no Content-Length header was seen, which is different from a length of 0:
  // ResponseReader reads until close in the first case and finishes at once in the second.
  std::optional<size_t> content_length;
  bool chunked = false;
  bool close = false;
};

// Reads the header lines after the first line of a message head (which ends before "\r\n\r\n").
HeadInfo scan_headers(std::string_view head) {
  HeadInfo info;
  size_t pos = head.find("\r\n");
  // The callers pass a head that keeps the CRLF of its last header line, so the walk stops when
  // the line end found is the last two bytes.
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    size_t start = pos + 2;
    size_t end = head.find("\r\n", start);
    std::string_view line = head.substr(start, end == std::string_view::npos ? head.npos : end - start);
    // Moves on before the colon test, so that the continue for a line without a colon still makes
    // progress. At npos the loop ends.
    pos = end;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto name = trim(line.substr(0, colon));
    auto value = trim(line.substr(colon + 1));
    if (iequals(name, "content-length")) {
      size_t n = 0;
      std::from_chars(value.data(), value.data() + value.size(), n);
      info.content_length = n;
    } else if (iequals(name, "transfer-encoding")) {
      info.chunked = value.find("chunked") != std::string_view::npos;
    } else if (iequals(name, "connection")) {
      info.close = iequals(value, "close");
    }
  }
  return info;
}

// Incremental HTTP/1.1 response reader: status line, headers, then a body framed by Content-Length,
// chunked encoding or the end of the connection. Body bytes are handed to a sink as they arrive.
class ResponseReader {
 public:
  enum class Result { more, done, error };

  template <class Sink>
  Result feed(std::string_view in, Sink&& sink) {
    // Input is joined to what the last call left over, so a head, a chunk size or a CRLF may be
    // split across reads at any byte.
    buf_.append(in);
    size_t pos = 0;
    auto result = Result::more;
    while (result == Result::more) {
      // The view points into buf_, which is why nothing is erased until the loop is over. The sink
      // gets pieces of the same buffer and must copy what it wants to keep.
      std::string_view rest(buf_.data() + pos, buf_.size() - pos);
      size_t used = 0;
      result = step(rest, used, sink);
      pos += used;
      // A step that uses nothing and asks for more is waiting for bytes not yet received; without
      // this break the loop would spin on the same input.
      if (used == 0 && result == Result::more) break;
    }
    // Drops only the parsed bytes. What follows a finished response stays in the buffer until
    // reset() clears it.
    buf_.erase(0, pos);
    return result;
  }

  // The peer closed the connection: a body framed by the close is complete, anything else is cut short.
  Result finish_at_eof() { return stage_ == Stage::until_close ? Result::done : Result::error; }

  int status() const { return status_; }
  // Meaningful once feed has returned done and before reset(), which clears close_ and the stage.
  // A body framed by the end of the connection rules out reuse by its nature.
  bool keep_alive() const { return !close_ && stage_ != Stage::until_close; }
  void reset() {
    buf_.clear();
    stage_ = Stage::head;
    status_ = 0;
    remaining_ = 0;
    close_ = false;
  }

 private:
  // The chunked path cycles chunk_size, chunk_data, chunk_crlf and leaves the cycle for trailers
  // at a chunk of size 0. A body with a length goes from length_body to done.
  enum class Stage { head, length_body, chunk_size, chunk_data, chunk_crlf, trailers, until_close, done };

  template <class Sink>
  Result step(std::string_view rest, size_t& used, Sink& sink) {
    switch (stage_) {
      case Stage::head: {
        size_t end = rest.find("\r\n\r\n");
        // An unfinished head is searched again from its start on the next call. The 64 KiB limit
        // stops a peer that never ends its head from growing the buffer without bound.
        if (end == rest.npos) return rest.size() > 65536 ? Result::error : Result::more;
        // Keeps the CRLF that ends the last header line, since scan_headers looks for line ends,
        // and leaves out the blank line.
        auto head = rest.substr(0, end + 2);
        if (head.size() < 12 || head.substr(0, 5) != "HTTP/") return Result::error;
        // In "HTTP/1.1 200 OK" the version fills bytes 0 to 7 and a space byte 8, so the three
        // digits are bytes 9 to 11. The size check above makes them readable.
        std::from_chars(head.data() + 9, head.data() + 12, status_);
        auto info = scan_headers(head);
        close_ = info.close;
        used = end + 4;
        // Chunked is tested before Content-Length because HTTP gives Transfer-Encoding precedence
        // when a message carries both.
        if (info.chunked) {
          stage_ = Stage::chunk_size;
        } else if (info.content_length) {
          remaining_ = *info.content_length;
          stage_ = remaining_ == 0 ? Stage::done : Stage::length_body;
        } else if (status_ == 204 || status_ == 304) {
          stage_ = Stage::done;
        } else {
          stage_ = Stage::until_close;
        }
        // A response without a body is finished here. Returning more would leave the caller
        // waiting for bytes that the server has no reason to send.
        return stage_ == Stage::done ? Result::done : Result::more;
      }
      case Stage::length_body: {
        // Takes no more than the declared length, so bytes after the body are not handed to the
        // sink as part of it.
        size_t n = std::min(remaining_, rest.size());
        if (n) sink(rest.substr(0, n));
        used = n;
        remaining_ -= n;
        if (remaining_ == 0) {
          stage_ = Stage::done;
          return Result::done;
        }
        return Result::more;
      }
      case Stage::chunk_size: {
        size_t end = rest.find("\r\n");
        if (end == rest.npos) return rest.size() > 1024 ? Result::error : Result::more;
        size_t n = 0;
        // The size is hexadecimal: "1a" gives 26. Parsing stops at the first other character, so a
        // chunk extension after ";" is ignored, while a line with no leading digit is an error.
        auto [p, ec] = std::from_chars(rest.data(), rest.data() + end, n, 16);
        if (ec != std::errc{} || p == rest.data()) return Result::error;
        used = end + 2;
        remaining_ = n;
        // Size 0 marks the last chunk. It has no data and no CRLF of its own, so the reader goes
        // straight to the trailer lines.
        stage_ = n == 0 ? Stage::trailers : Stage::chunk_data;
        return Result::more;
      }
      case Stage::chunk_data: {
        size_t n = std::min(remaining_, rest.size());
        if (n) sink(rest.substr(0, n));
        used = n;
        remaining_ -= n;
        // The CRLF after the data has its own stage because it may arrive in a later read than the
        // data it closes.
        if (remaining_ == 0) stage_ = Stage::chunk_crlf;
        return Result::more;
      }
      case Stage::chunk_crlf:
        // One byte of the pair may be here already; it stays in the buffer instead of being judged
        // a framing error.
        if (rest.size() < 2) return Result::more;
        if (rest.substr(0, 2) != "\r\n") return Result::error;
        used = 2;
        stage_ = Stage::chunk_size;
        return Result::more;
      case Stage::trailers: {
        size_t end = rest.find("\r\n");
        if (end == rest.npos) return Result::more;
        used = end + 2;
        // An empty line ends the trailers and with them the response. Trailer lines before it are
        // skipped one per step.
        if (end == 0) {
          stage_ = Stage::done;
          return Result::done;
        }
        return Result::more;
      }
      case Stage::until_close:
        // Each piece is passed on as it comes, and the stage never reports done by itself: the
        // caller learns of the end from recv returning 0 and asks finish_at_eof.
        if (!rest.empty()) sink(rest);
        used = rest.size();
        return Result::more;
      case Stage::done:
        return Result::done;
    }
    return Result::error;
  }

  std::string buf_;
  Stage stage_ = Stage::head;
  int status_ = 0;
  // Bytes still to come of the current body or the current chunk, depending on the stage.
  size_t remaining_ = 0;
  bool close_ = false;
};

struct Args {
  // Options by name without the leading dashes. A repeated option keeps its last value, whereas
  // --header values gather in their own list in the order given.
  std::map<std::string, std::string> one;
  std::vector<std::string> headers;
  std::vector<std::string> command;  // after "--"

  std::string get(const std::string& k, const std::string& fallback = "") const {
    auto it = one.find(k);
    return it == one.end() ? fallback : it->second;
  }
  // Numbers are read as double, so that durations and rates may be fractions; callers cast where
  // they need whole numbers.
  double num(const std::string& k, double fallback) const {
    auto it = one.find(k);
    return it == one.end() ? fallback : std::stod(it->second);
  }
  std::string required(const std::string& k) const {
    auto it = one.find(k);
    if (it == one.end()) die("missing --" + k);
    return it->second;
  }
};

Args parse_args(int argc, char** argv, int first) {
  Args a;
  for (int i = first; i < argc; ++i) {
    std::string k = argv[i];
    if (k == "--") {
      // Everything after "--" belongs to the command to be started, including words that look like
      // options of loadgen.
      for (++i; i < argc; ++i) a.command.emplace_back(argv[i]);
      break;
    }
    // Every option takes a value, so a name at the very end is refused along with words that lack
    // the dashes.
    if (k.rfind("--", 0) != 0 || i + 1 >= argc) die("bad argument " + k);
    std::string v = argv[++i];
    if (k == "--header")
      a.headers.push_back(v);
    else
      a.one[k.substr(2)] = v;
  }
  return a;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string build_request(const Args& a, uint16_t port) {
  std::string body = a.one.count("body-file") ? read_file(a.get("body-file")) : "";
  // The method follows from the body, GET without one and POST with one, unless --method overrides
  // it.
  std::string req = a.get("method", body.empty() ? "GET" : "POST") + " " + a.required("path") + " HTTP/1.1\r\n";
  req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& h : a.headers) req += h + "\r\n";
  if (!body.empty()) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  // The blank line is added even without a body, since it is what ends the head.
  req += "\r\n" + body;
  return req;
}

// Nearest-rank percentile of sorted samples, in microseconds.
double pct_us(const std::vector<int64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  // Adding 0.999999 before the cast rounds up, yet leaves whole products alone: for 10 samples p90
  // gives 9.999999 and rank 9, and p99 gives 10.899999 and rank 10. The clamp keeps the rank
  // within 1 and the sample count, and rank - 1 is the index.
  size_t rank = static_cast<size_t>(p / 100.0 * static_cast<double>(sorted.size()) + 0.999999);
  rank = std::clamp<size_t>(rank, 1, sorted.size());
  return static_cast<double>(sorted[rank - 1]) / 1000.0;
}

// Sorts the caller's vector in place, which pct_us and the maximum taken from back() rely on; the
// original order of the samples is lost. Without samples all five fields are 0, so the JSON keeps
// its shape.
std::string summary(const char* prefix, std::vector<int64_t>& v) {
  std::sort(v.begin(), v.end());
  double mean = 0;
  for (auto x : v) mean += static_cast<double>(x);
  mean = v.empty() ? 0 : mean / static_cast<double>(v.size()) / 1000.0;
  char out[320];
  std::snprintf(out, sizeof out,
                "\"%s_p50_us\":%.1f,\"%s_p90_us\":%.1f,\"%s_p99_us\":%.1f,\"%s_max_us\":%.1f,\"%s_mean_us\":%.1f",
                prefix, pct_us(v, 50), prefix, pct_us(v, 90), prefix, pct_us(v, 99), prefix,
                v.empty() ? 0.0 : static_cast<double>(v.back()) / 1000.0, prefix, mean);
  return out;
}

// The data word comes back with each event and tells the loop what it is about: a connection's
// index or descriptor, or one of the tags. A failed removal is tolerated because the descriptor is
// about to be given up anyway.
void epoll_set(int ep, int op, int fd, uint32_t events, uint64_t data) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = data;
  if (epoll_ctl(ep, op, fd, &ev) != 0 && op != EPOLL_CTL_DEL) die(std::string("epoll_ctl: ") + std::strerror(errno));
}

void arm_timer(int tfd, int64_t at_ns) {
  itimerspec its{};
  its.it_value.tv_sec = at_ns / 1'000'000'000;
  its.it_value.tv_nsec = at_ns % 1'000'000'000;
  // An it_value of zero would disarm the timer, so time 0 becomes 1 ns. A time already past is
  // fine with TFD_TIMER_ABSTIME: the timer fires at once.
  if (its.it_value.tv_sec == 0 && its.it_value.tv_nsec == 0) its.it_value.tv_nsec = 1;
  timerfd_settime(tfd, TFD_TIMER_ABSTIME, &its, nullptr);
}

// All bits set, a value that no connection index or descriptor reaches, so it can share the data
// word with them.
constexpr uint64_t kTimerTag = ~uint64_t{0};

// ---------------------------------------------------------------------------------------------
// ports: ask the OS for N distinct free loopback ports.

int cmd_ports(int argc, char** argv) {
  int n = argc > 2 ? std::atoi(argv[2]) : 1;
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    auto a = loopback(0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind");
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    std::printf("%s%u", i ? " " : "", ntohs(a.sin_port));
    // The sockets stay open until all ports are printed. Closing each one in the loop would let
    // the kernel give out the same port twice.
    fds.push_back(fd);
  }
  std::printf("\n");
  for (int fd : fds) close(fd);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// rate: open loop. At every tick each of the C connections gets one request due at the tick time; a
// connection still busy queues it. Latency runs from the due time, so a stall is charged to every
// request it delayed rather than hidden by the client waiting.

struct RateConn {
  int fd = -1;
  // Due times of requests not yet sent, oldest first. A slow server makes this queue grow while
  // the ticks go on.
  std::deque<int64_t> due;
  bool busy = false;
  // Due time of the request now in flight; latency is measured from here and not from the moment
  // of sending.
  int64_t sched = 0;
  ResponseReader reader;
  std::string pending;  // unsent tail of the request
};

int cmd_rate(const Args& a) {
  auto port = static_cast<uint16_t>(std::stoi(a.required("port")));
  const std::string request = build_request(a, port);
  const double rate = a.num("rate", 100);
  const int conc = static_cast<int>(a.num("concurrency", 1));
  // Nanoseconds between ticks: a rate of 100 gives 10,000,000. Each tick is one request per
  // connection, so concurrency 8 at that rate means 800 requests a second.
  const int64_t interval = static_cast<int64_t>(1e9 / rate);
  const int64_t warmup_ticks = static_cast<int64_t>(a.num("warmup", 0.5) * rate);
  // With the defaults and a rate of 100 the warm-up takes 50 ticks and the measured part 200, so
  // the run has 250.
  const int64_t total_ticks = warmup_ticks + static_cast<int64_t>(a.num("duration", 2) * rate);
  const int64_t drain_ns = static_cast<int64_t>(a.num("drain", 5) * 1e9);

  int ep = epoll_create1(EPOLL_CLOEXEC);
  int tfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  epoll_set(ep, EPOLL_CTL_ADD, tfd, EPOLLIN, kTimerTag);

  std::vector<RateConn> conns(static_cast<size_t>(conc));
  auto open_conn = [&](size_t i) {
    conns[i].fd = connect_blocking(port);
    // A reconnected slot must not inherit a half-read response or an unsent tail from the
    // connection before it.
    conns[i].reader.reset();
    conns[i].pending.clear();
    if (conns[i].fd >= 0) epoll_set(ep, EPOLL_CTL_ADD, conns[i].fd, EPOLLIN, i);
  };
  for (size_t i = 0; i < conns.size(); ++i) {
    open_conn(i);
    if (conns[i].fd < 0) die("cannot connect to port " + std::to_string(port));
  }

  std::vector<int64_t> lat;
  lat.reserve(static_cast<size_t>((total_ticks - warmup_ticks) * conc));
  int64_t ok = 0, errors = 0, non2xx = 0;
  // Starts 20 ms ahead so that the timer is armed before the first tick falls due.
  const int64_t start = now_ns() + 20'000'000;
  const int64_t measure_from = start + warmup_ticks * interval;
  int64_t ticks = 0;
  int64_t next_tick = start;
  arm_timer(tfd, next_tick);

  // Requests due in the warm-up are sent like the others but enter neither the latencies nor the
  // error count.
  auto counted = [&](int64_t sched) { return sched >= measure_from; };

  auto send_next = [&](size_t i) {
    auto& c = conns[i];
    // One request at a time per connection: the next leaves only when the current one has finished
    // or failed, so a response always belongs to sched.
    if (c.busy || c.due.empty()) return;
    if (c.fd < 0) open_conn(i);
    if (c.fd < 0) {
      // When the reconnect fails, all queued requests are charged as errors and dropped. The slot
      // stays closed, and the next tick tries to open it again.
      for (auto s : c.due) errors += counted(s);
      c.due.clear();
      return;
    }
    c.sched = c.due.front();
    c.due.pop_front();
    c.busy = true;
    ssize_t n = send(c.fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (n < 0) n = 0;
    // The socket buffer may take only part of the request. The tail is kept and EPOLLOUT
    // requested, and the event loop sends the rest when there is room.
    if (static_cast<size_t>(n) < request.size()) {
      c.pending = request.substr(static_cast<size_t>(n));
      epoll_set(ep, EPOLL_CTL_MOD, c.fd, EPOLLIN | EPOLLOUT, i);
    }
  };

  auto fail_conn = [&](size_t i) {
    auto& c = conns[i];
    // Only the request in flight is lost with the connection. Those still queued stay in due, and
    // send_next puts them on a new connection.
    if (c.busy) errors += counted(c.sched);
    c.busy = false;
    if (c.fd >= 0) {
      epoll_set(ep, EPOLL_CTL_DEL, c.fd, 0, 0);
      close(c.fd);
    }
    c.fd = -1;
  };

  auto all_idle = [&] {
    for (auto& c : conns)
      if (c.busy || !c.due.empty()) return false;
    return true;
  };

  char buf[65536];
  epoll_event evs[64];
  int64_t deadline = 0;
  for (;;) {
    if (ticks == total_ticks) {
      // The deadline is set once, when the last tick has been issued, and gives late responses the
      // drain time (5 s by default) to arrive.
      if (deadline == 0) deadline = now_ns() + drain_ns;
      if (all_idle() || now_ns() > deadline) break;
    }
    // After the last tick the wait drops to 50 ms, because no timer will wake the loop to check
    // the drain deadline.
    int n = epoll_wait(ep, evs, 64, ticks == total_ticks ? 50 : 1000);
    for (int k = 0; k < n; ++k) {
      if (evs[k].data.u64 == kTimerTag) {
        uint64_t expirations;
        // The expiry count is not needed, but reading it is: an unread timerfd stays readable and
        // epoll_wait would return at once every time.
        [[maybe_unused]] auto r = read(tfd, &expirations, sizeof expirations);
        int64_t now = now_ns();
        // Catches up on every tick that has passed and queues each under its own due time. A loop
        // that wakes 35 ms late at 10 ms intervals therefore still queues all the missed requests,
        // and their latency includes the delay.
        while (ticks < total_ticks && next_tick <= now) {
          for (auto& c : conns) c.due.push_back(next_tick);
          ++ticks;
          next_tick = start + ticks * interval;
        }
        if (ticks < total_ticks) arm_timer(tfd, next_tick);
        for (size_t i = 0; i < conns.size(); ++i) send_next(i);
        continue;
      }
      size_t i = evs[k].data.u64;
      auto& c = conns[i];
      // The connection may have been closed while an earlier event of this batch was handled.
      if (c.fd < 0) continue;
      if ((evs[k].events & EPOLLOUT) && !c.pending.empty()) {
        ssize_t w = send(c.fd, c.pending.data(), c.pending.size(), MSG_NOSIGNAL);
        if (w > 0) c.pending.erase(0, static_cast<size_t>(w));
        // Goes back to EPOLLIN alone once the tail is out; a writable socket would otherwise wake
        // the loop continuously.
        if (c.pending.empty()) epoll_set(ep, EPOLL_CTL_MOD, c.fd, EPOLLIN, i);
      }
      if (!(evs[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) continue;
      for (;;) {
        ssize_t r = recv(c.fd, buf, sizeof buf, 0);
        if (r > 0) {
          auto res = c.reader.feed(std::string_view(buf, static_cast<size_t>(r)), [](std::string_view) {});
          if (res == ResponseReader::Result::more) continue;
          // A complete response with no request in flight cannot be matched to a due time, so the
          // connection is given up just as after a framing error.
          if (res == ResponseReader::Result::error || !c.busy) {
            fail_conn(i);
            break;
          }
          int64_t done = now_ns();
          bool good = c.reader.status() >= 200 && c.reader.status() < 300;
          if (counted(c.sched)) {
            if (good) {
              ++ok;
              lat.push_back(done - c.sched);
            } else {
              ++errors;
              ++non2xx;
            }
          }
          // The order matters. Clearing busy first keeps fail_conn from counting the finished
          // request as an error, and keep_alive must be read before reset wipes it. send_next
          // comes last, so that it can reopen a connection closed just above.
          c.busy = false;
          bool keep = c.reader.keep_alive();
          c.reader.reset();
          if (!keep) fail_conn(i);
          send_next(i);
          break;
        }
        if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
          if (c.busy && r == 0 && c.reader.finish_at_eof() == ResponseReader::Result::done) {
            if (counted(c.sched)) {
              ++ok;
              lat.push_back(now_ns() - c.sched);
            }
            c.busy = false;
          }
          fail_conn(i);
          send_next(i);
          break;
        }
        // EAGAIN means the socket is drained for now. EINTR falls through and recv is tried again.
        if (errno == EAGAIN) break;
      }
    }
  }
  // Whatever is still in flight or queued when the drain time runs out counts as an error, so a
  // server that falls behind cannot hide the requests it never answered.
  for (auto& c : conns) {
    if (c.busy) errors += counted(c.sched);
    for (auto s : c.due) errors += counted(s);
    if (c.fd >= 0) close(c.fd);
  }
  std::printf("{\"mode\":\"rate\",\"ok\":%lld,\"errors\":%lld,\"non2xx\":%lld,%s}\n", static_cast<long long>(ok),
              static_cast<long long>(errors), static_cast<long long>(non2xx), summary("lat", lat).c_str());
  return 0;
}

// ---------------------------------------------------------------------------------------------
// stream: N streaming requests at once, sent over an optional ramp. Each event of the fake upstream carries "t", its send time on
// CLOCK_MONOTONIC; the delay of an event is its arrival minus "t". An event counts as held back when it
// arrived after the upstream had already sent the next event of the same stream.

struct StreamConn {
  int fd = -1;
  bool connected = false;
  bool done = false;
  bool failed = false;
  int64_t sent_at = 0;
  int64_t first_byte_at = 0;
  ResponseReader reader;
  std::string body;
  // One pair per event that carries a stamp. With 20 content events a full stream has 21, since
  // the usage event is stamped and "[DONE]" is not.
  std::vector<std::pair<int64_t, int64_t>> stamps;  // (sent by upstream, arrived)
};

std::optional<int64_t> stamp_of(std::string_view event) {
  // Searches from the end because the fake upstream writes "t" as the last field of an event, so
  // text earlier in the event cannot be taken for it.
  size_t p = event.rfind("\"t\":");
  if (p == event.npos) return std::nullopt;
  int64_t t = 0;
  auto [ptr, ec] = std::from_chars(event.data() + p + 4, event.data() + event.size(), t);
  if (ec != std::errc{}) return std::nullopt;
  return t;
}

int cmd_stream(const Args& a) {
  auto port = static_cast<uint16_t>(std::stoi(a.required("port")));
  const std::string request = build_request(a, port);
  const size_t n = static_cast<size_t>(a.num("streams", 100));
  const int64_t timeout = static_cast<int64_t>(a.num("timeout", 30) * 1e9);

  int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<StreamConn> conns(n);
  for (size_t i = 0; i < n; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) die(std::string("socket: ") + std::strerror(errno));
    set_nodelay(fd);
    auto addr = loopback(port);
    int r = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // A non-blocking connect normally reports EINPROGRESS; its outcome shows up later as
    // writability, which is why the socket is registered for EPOLLOUT.
    if (r != 0 && errno != EINPROGRESS) die(std::string("connect: ") + std::strerror(errno));
    conns[i].fd = fd;
    epoll_set(ep, EPOLL_CTL_ADD, fd, EPOLLOUT, i);
  }

  epoll_event evs[256];
  size_t connected = 0, failed = 0;
  const int64_t connect_deadline = now_ns() + 10'000'000'000;
  while (connected + failed < n && now_ns() < connect_deadline) {
    int k = epoll_wait(ep, evs, 256, 100);
    for (int j = 0; j < k; ++j) {
      auto& c = conns[evs[j].data.u64];
      if (c.connected || c.failed) continue;
      int err = 0;
      socklen_t len = sizeof err;
      // Writability alone does not say that the connect succeeded. SO_ERROR holds the result, 0
      // for success.
      getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err == 0) {
        c.connected = true;
        ++connected;
        // From here on only input matters; an idle connected socket is writable nearly all the
        // time and would keep waking the loop.
        epoll_set(ep, EPOLL_CTL_MOD, c.fd, EPOLLIN, evs[j].data.u64);
      } else {
        c.failed = true;
        ++failed;
      }
    }
  }

  // Requests go out evenly over the ramp, as unsynchronised clients would send them; time to first byte
  // runs from each request's scheduled time.
  const int64_t ramp = static_cast<int64_t>(a.num("ramp-ms", 0) * 1e6);
  const int64_t first_send = now_ns();
  // With a ramp of 1000 ms and 4 streams the requests are due at 0, 250, 500 and 750 ms. A ramp of
  // 0 makes all of them due at once.
  auto scheduled = [&](size_t i) { return first_send + (n > 1 ? ramp * static_cast<int64_t>(i) / static_cast<int64_t>(n) : 0); };
  int tfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  epoll_set(ep, EPOLL_CTL_ADD, tfd, EPOLLIN, kTimerTag);
  size_t next_send = 0;
  auto send_due = [&] {
    int64_t now = now_ns();
    for (; next_send < n && scheduled(next_send) <= now; ++next_send) {
      auto& c = conns[next_send];
      // A connection not established by the connect deadline is marked failed when its turn comes,
      // so that all_finished does not wait for it.
      if (!c.connected || c.failed) {
        c.failed = true;
        continue;
      }
      // Records the scheduled time even if the loop comes round late, so the lateness counts
      // towards the time to first byte.
      c.sent_at = scheduled(next_send);
      if (send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        c.failed = true;
    }
    if (next_send < n) arm_timer(tfd, scheduled(next_send));
  };

  auto scan_events = [](StreamConn& c, int64_t arrived) {
    size_t start = 0;
    for (;;) {
      // A blank line ends an event. Events completed by the same read all get the same arrival
      // time, and an unfinished one stays in body for the next read.
      size_t end = c.body.find("\n\n", start);
      if (end == std::string::npos) break;
      if (auto t = stamp_of(std::string_view(c.body).substr(start, end - start))) c.stamps.emplace_back(*t, arrived);
      start = end + 2;
    }
    c.body.erase(0, start);
  };

  char buf[65536];
  auto all_finished = [&] {
    // Streams not yet sent are neither done nor failed in any useful sense, so the end cannot be
    // judged before the ramp is over.
    if (next_send < n) return false;
    for (auto& c : conns)
      if (!c.done && !c.failed) return false;
    return true;
  };
  const int64_t deadline = now_ns() + timeout;
  int bad_status = 0;
  while (now_ns() < deadline) {
    send_due();
    if (all_finished()) break;
    int k = epoll_wait(ep, evs, 256, 100);
    for (int j = 0; j < k; ++j) {
      if (evs[j].data.u64 == kTimerTag) {
        uint64_t exp;
        [[maybe_unused]] auto r = read(tfd, &exp, sizeof exp);
        // Reading the timer only clears it; the sending is done by send_due at the top of the
        // loop, which also arms the next expiry.
        continue;
      }
      auto& c = conns[evs[j].data.u64];
      if (c.done || c.failed) continue;
      for (;;) {
        ssize_t r = recv(c.fd, buf, sizeof buf, 0);
        // Taken right after recv and before parsing, so the work of the reader does not count as
        // delay.
        int64_t arrived = now_ns();
        if (r > 0) {
          if (c.first_byte_at == 0) c.first_byte_at = arrived;
          auto res = c.reader.feed(std::string_view(buf, static_cast<size_t>(r)),
                                   [&](std::string_view part) { c.body.append(part); });
          // Runs before the result is looked at, so events that arrive together with the end of
          // the response, or with an error, are still recorded.
          scan_events(c, arrived);
          if (res == ResponseReader::Result::done) {
            c.done = c.reader.status() == 200;
            c.failed = !c.done;
            bad_status += !c.done;
          } else if (res == ResponseReader::Result::error) {
            c.failed = true;
          }
          if (c.done || c.failed) {
            // Removes a finished socket from epoll but leaves it open. A later close by the server
            // would otherwise wake the loop again and again.
            epoll_set(ep, EPOLL_CTL_DEL, c.fd, 0, 0);
            break;
          }
          continue;
        }
        if (r < 0 && errno == EAGAIN) break;
        if (r < 0 && errno == EINTR) continue;
        // An end of input is a success only for a 200 response whose body is framed by the close;
        // any other end or error fails the stream.
        c.failed = !(r == 0 && c.reader.finish_at_eof() == ResponseReader::Result::done && c.reader.status() == 200);
        c.done = !c.failed;
        epoll_set(ep, EPOLL_CTL_DEL, c.fd, 0, 0);
        break;
      }
    }
  }

  std::vector<int64_t> ttfb, delay;
  size_t ok = 0, errors = 0, events = 0, held = 0, min_events = SIZE_MAX, max_events = 0;
  for (auto& c : conns) {
    if (!c.done) {
      ++errors;
    } else {
      ++ok;
      ttfb.push_back(c.first_byte_at - c.sent_at);
      min_events = std::min(min_events, c.stamps.size());
      max_events = std::max(max_events, c.stamps.size());
    }
    // Events of failed streams are included in the delay and held-back figures too, unlike ttfb,
    // which takes finished streams alone.
    for (size_t i = 0; i < c.stamps.size(); ++i) {
      ++events;
      delay.push_back(c.stamps[i].second - c.stamps[i].first);
      // If one event was sent at 100 and arrived at 115 while the next was sent at 110, the first
      // counts as held back. The last event of a stream has no successor to compare with.
      if (i + 1 < c.stamps.size() && c.stamps[i].second > c.stamps[i + 1].first) ++held;
    }
    close(c.fd);
  }
  // A stream that lost events (fewer than the fullest one) is counted as an error as well.
  size_t short_streams = 0;
  for (auto& c : conns)
    if (c.done && c.stamps.size() < max_events) ++short_streams;
  std::printf(
      "{\"mode\":\"stream\",\"streams\":%zu,\"ok\":%zu,\"errors\":%zu,\"bad_status\":%d,\"short_streams\":%zu,"
      "\"events\":%zu,\"events_per_stream\":%zu,\"held_back\":%zu,%s,%s}\n",
      n, ok, errors + short_streams, bad_status, short_streams, events, ok ? min_events : 0, held,
      summary("ttfb", ttfb).c_str(), summary("delay", delay).c_str());
  return 0;
}

// ---------------------------------------------------------------------------------------------
// serve-stream: the fake streaming upstream. For each request (any path) it answers 200 with a chunked
// text/event-stream of N content events, `pace` apart (the first at once), then a usage event and
// "data: [DONE]". Each event carries "t", the CLOCK_MONOTONIC time at which it was written. A request to
// a path under /v1/responses gets the Responses API's events instead: "response.output_text.delta" ones,
// then "response.completed" with the usage in its "response", each after its "event:" line.

struct ServeConn {
  int fd = -1;
  // Raised each time the descriptor is dropped. Timers carry the value they were made with, so one
  // left from a closed connection is not applied to a new one that got the same number.
  uint32_t gen = 0;
  std::string in;
  std::string out;
  // Index of the event to be written next. While it is 0 or more, further request bytes wait in
  // the input buffer.
  int next_event = -1;  // -1: reading a request
  bool want_out = false;
  int64_t pace = 0;
  bool responses = false;
};

// A request may choose its own pace with "pace-<ms>" in its model name ("bench-pace-50"), since a proxy
// in between forwards the body but not the URL.
std::optional<int64_t> requested_pace(std::string_view request) {
  size_t p = request.find("pace-");
  if (p == request.npos) return std::nullopt;
  int64_t ms = 0;
  auto [ptr, ec] = std::from_chars(request.data() + p + 5, request.data() + request.size(), ms);
  // Without a positive number after the marker the caller falls back to the pace given on the
  // command line. "bench-pace-50" gives 50,000,000 ns.
  if (ec != std::errc{} || ms <= 0) return std::nullopt;
  return ms * 1'000'000;
}

// True when the request line names a path under /v1/responses.
bool responses_request(std::string_view request) {
  // The path starts after the first space of the request line, so "POST /v1/responses HTTP/1.1"
  // matches, and so does a longer path with that prefix.
  const size_t sp = request.find(' ');
  return sp != request.npos && request.substr(sp + 1).starts_with("/v1/responses");
}

std::string event_chunk(int index, int count, int64_t t, bool responses) {
  // Must stay larger than the longest formatted event: snprintf returns the full length, and that
  // many bytes are then copied from here.
  char payload[512];
  int len;
  if (responses && index < count) {
    len = std::snprintf(payload, sizeof payload,
                        "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\","
                        "\"sequence_number\":%d,\"item_id\":\"msg_bench\",\"output_index\":0,\"content_index\":0,"
                        "\"delta\":\"token%d \",\"t\":%lld}\n\n",
                        index, index, static_cast<long long>(t));
  } else if (responses) {
    len = std::snprintf(payload, sizeof payload,
                        "event: response.completed\ndata: {\"type\":\"response.completed\",\"sequence_number\":%d,"
                        "\"response\":{\"id\":\"resp_bench\",\"object\":\"response\",\"status\":\"completed\","
                        "\"model\":\"bench-model\",\"output\":[],\"usage\":{\"input_tokens\":42,\"output_tokens\":%d,"
                        "\"total_tokens\":%d}},\"t\":%lld}\n\n",
                        index, count, 42 + count, static_cast<long long>(t));
  } else if (index < count) {
    len = std::snprintf(payload, sizeof payload,
                        "data: {\"id\":\"chatcmpl-bench\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,"
                        "\"model\":\"bench-model\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"token%d \"},"
                        "\"finish_reason\":null}],\"t\":%lld}\n\n",
                        index, static_cast<long long>(t));
  } else {
    len = std::snprintf(payload, sizeof payload,
                        "data: {\"id\":\"chatcmpl-bench\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,"
                        "\"model\":\"bench-model\",\"choices\":[],\"usage\":{\"prompt_tokens\":42,"
                        "\"completion_tokens\":%d,\"total_tokens\":%d},\"t\":%lld}\n\ndata: [DONE]\n\n",
                        count, 42 + count, static_cast<long long>(t));
  }
  char size[16];
  // The chunk size goes in front in hexadecimal and counts the payload without its trailing CRLF:
  // 200 bytes are announced as "c8".
  int slen = std::snprintf(size, sizeof size, "%x\r\n", len);
  std::string chunk(size, static_cast<size_t>(slen));
  chunk.append(payload, static_cast<size_t>(len));
  chunk += "\r\n";
  // Indexes 0 to count - 1 are content and index count is the usage event, so with 20 events the
  // call with index 20 also adds the empty chunk that ends the response.
  if (index >= count) chunk += "0\r\n\r\n";
  return chunk;
}

// Length of the first complete request in `in` (head and body), or 0 if it is not all there yet.
size_t complete_request(const std::string& in) {
  size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  auto info = scan_headers(std::string_view(in).substr(0, end + 2));
  if (info.chunked) {
    size_t last = in.find("\r\n0\r\n\r\n", end + 2);
    if (in.compare(end + 4, 3, "0\r\n") == 0) return end + 4 + 5;
    // The match covers the CRLF before the last chunk and the "0\r\n\r\n" itself, 7 bytes in all,
    // so the length runs to the end of the chunked body.
    return last == std::string::npos ? 0 : last + 7;
  }
  // No Content-Length means no body here, so a plain GET is complete as soon as its head is.
  size_t total = end + 4 + info.content_length.value_or(0);
  return in.size() >= total ? total : 0;
}

int cmd_serve_stream(const Args& a) {
  const int count = static_cast<int>(a.num("events", 20));
  const int64_t pace = static_cast<int64_t>(a.num("pace-ms", 10) * 1e6);
  const int64_t lifetime_end = now_ns() + static_cast<int64_t>(a.num("lifetime", 900) * 1e9);
  signal(SIGPIPE, SIG_IGN);

  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto addr = loopback(static_cast<uint16_t>(a.num("port", 0)));
  if (bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die(std::string("bind: ") + std::strerror(errno));
  if (listen(lfd, 4096) != 0) die("listen");
  socklen_t alen = sizeof addr;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &alen);
  std::printf("{\"port\":%u}\n", ntohs(addr.sin_port));
  // Stdout into a pipe is fully buffered, so without the flush a script waiting for the port would
  // see nothing while the server runs.
  std::fflush(stdout);

  int ep = epoll_create1(EPOLL_CLOEXEC);
  int tfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  constexpr uint64_t kListenTag = kTimerTag - 1;
  epoll_set(ep, EPOLL_CTL_ADD, lfd, EPOLLIN, kListenTag);
  epoll_set(ep, EPOLL_CTL_ADD, tfd, EPOLLIN, kTimerTag);

  // Growing the vector moves its elements, so no reference to one may be held across the accept
  // branch, the one place that resizes it.
  std::vector<ServeConn> conns;  // indexed by fd
  using Due = std::tuple<int64_t, int, uint32_t>;  // time, fd, generation
  // std::greater turns the queue into a min-heap, with the earliest due event on top.
  std::priority_queue<Due, std::vector<Due>, std::greater<>> timers;
  int64_t armed = 0;

  auto rearm = [&] {
    if (timers.empty()) return;
    int64_t at = std::get<0>(timers.top());
    // Sets the timer only if none is armed, if an earlier event has been added, or if the armed
    // time has passed, which saves a system call on most rounds.
    if (armed == 0 || at < armed || armed <= now_ns()) {
      arm_timer(tfd, at);
      armed = at;
    }
  };

  auto drop = [&](int fd) {
    epoll_set(ep, EPOLL_CTL_DEL, fd, 0, 0);
    close(fd);
    conns[static_cast<size_t>(fd)].fd = -1;
    // Makes the entries this connection still has in the timer queue stale; they are skipped when
    // they come up instead of being searched for now.
    ++conns[static_cast<size_t>(fd)].gen;
  };

  auto flush = [&](ServeConn& c) -> bool {
    while (!c.out.empty()) {
      ssize_t w = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (w > 0) {
        c.out.erase(0, static_cast<size_t>(w));
        continue;
      }
      if (w < 0 && errno == EAGAIN) {
        // The unsent rest stays in out and EPOLLOUT brings the loop back to flush. want_out
        // remembers the registration, so epoll_ctl is called only when it changes.
        if (!c.want_out) epoll_set(ep, EPOLL_CTL_MOD, c.fd, EPOLLIN | EPOLLOUT, static_cast<uint64_t>(c.fd));
        c.want_out = true;
        return true;
      }
      // Reports a dead connection without closing it; the event loop calls drop, so the callers in
      // between never work on a closed descriptor.
      return false;
    }
    if (c.want_out) epoll_set(ep, EPOLL_CTL_MOD, c.fd, EPOLLIN, static_cast<uint64_t>(c.fd));
    c.want_out = false;
    return true;
  };

  // Writes the next event of a connection; returns false if the connection died.
  std::function<bool(ServeConn&)> emit;
  auto start_if_request = [&](ServeConn& c) -> bool {
    // A request that arrives during a stream is left in the input buffer; emit comes back for it
    // after the last event.
    if (c.next_event >= 0) return true;
    size_t len = complete_request(c.in);
    if (len == 0) return true;
    // Looks at this request alone, so the pace chosen by one queued behind it is not picked up.
    c.pace = requested_pace(std::string_view(c.in).substr(0, len)).value_or(pace);
    c.responses = responses_request(c.in);
    c.in.erase(0, len);
    c.out += "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
             "Transfer-Encoding: chunked\r\n\r\n";
    c.next_event = 0;
    // The response head is still in the output buffer, so it leaves in the same flush as the first
    // event.
    return emit(c);
  };
  emit = [&](ServeConn& c) -> bool {
    int i = c.next_event;
    c.out += event_chunk(i, count, now_ns(), c.responses);
    if (i >= count) {
      // Returns to the reading state before looking for another request, since start_if_request
      // does nothing while an event index is set.
      c.next_event = -1;
      if (!flush(c)) return false;
      return start_if_request(c);
    }
    c.next_event = i + 1;
    // The pace counts from this write, so a late event pushes back the ones after it instead of
    // causing a burst. If the flush below fails, the entry becomes stale through the generation.
    timers.emplace(now_ns() + c.pace, c.fd, c.gen);
    return flush(c);
  };

  char buf[65536];
  epoll_event evs[256];
  while (now_ns() < lifetime_end) {
    rearm();
    int k = epoll_wait(ep, evs, 256, 1000);
    for (int j = 0; j < k; ++j) {
      uint64_t tag = evs[j].data.u64;
      if (tag == kListenTag) {
        for (;;) {
          int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          // Accepts until nothing is pending, so one wake-up can serve a whole burst of
          // connections.
          if (fd < 0) break;
          set_nodelay(fd);
          if (conns.size() <= static_cast<size_t>(fd)) conns.resize(static_cast<size_t>(fd) + 1);
          auto& c = conns[static_cast<size_t>(fd)];
          c.fd = fd;
          c.in.clear();
          c.out.clear();
          c.next_event = -1;
          c.want_out = false;
          epoll_set(ep, EPOLL_CTL_ADD, fd, EPOLLIN, static_cast<uint64_t>(fd));
        }
        continue;
      }
      if (tag == kTimerTag) {
        uint64_t exp;
        [[maybe_unused]] auto r = read(tfd, &exp, sizeof exp);
        // The armed time is used up, so rearm must set the timer for the next entry whatever its
        // time.
        armed = 0;
        int64_t now = now_ns();
        while (!timers.empty() && std::get<0>(timers.top()) <= now) {
          auto [at, fd, gen] = timers.top();
          timers.pop();
          auto& c = conns[static_cast<size_t>(fd)];
          // Say descriptor 7 is closed at generation 0 and then accepted again: it now has
          // generation 1, and an old entry for (7, 0) is skipped.
          if (c.fd != fd || c.gen != gen) continue;
          if (!emit(c)) drop(fd);
        }
        continue;
      }
      int fd = static_cast<int>(tag);
      auto& c = conns[static_cast<size_t>(fd)];
      // A timer event earlier in the same batch may already have dropped this connection.
      if (c.fd < 0) continue;
      bool alive = true;
      if (evs[j].events & EPOLLOUT) alive = flush(c);
      if (alive && (evs[j].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
        for (;;) {
          ssize_t r = recv(fd, buf, sizeof buf, 0);
          if (r > 0) {
            c.in.append(buf, static_cast<size_t>(r));
            continue;
          }
          if (r < 0 && errno == EAGAIN) break;
          // End of input or an error drops the connection even in the middle of a stream, so a
          // client that leaves frees its descriptor at once.
          alive = false;
          break;
        }
        if (alive) alive = start_if_request(c);
      }
      if (!alive) drop(fd);
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// startup: spawn the command, poll PATH on the port until it answers 200, stop the process; repeat.
// With --cpu the command runs on that CPU alone while loadgen stays where it was put, so the two do not
// take turns on one core.

bool probe(uint16_t port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = loopback(port);
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    // Bounds each wait for the answer to one second, so a server that accepts but does not reply
    // cannot block the polling for good.
    timeval tv{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    std::string got;
    ssize_t r;
    while (got.find("\r\n") == std::string::npos && (r = recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(r));
    // The status line alone decides; the rest of the response is not read, and every probe uses a
    // connection of its own.
    ok = got.rfind("HTTP/1.1 200", 0) == 0 || got.rfind("HTTP/1.0 200", 0) == 0;
  }
  close(fd);
  return ok;
}

void stop_child(pid_t pid) {
  kill(pid, SIGTERM);
  // Gives the process up to 500 waits of 10 ms, about 5 s, to end after SIGTERM before it is
  // killed. Both paths reap it, so no zombie remains between runs.
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    usleep(10'000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// The child takes the affinity mask of its parent at the spawn: loadgen moves to `cpu` for the spawn
// alone (no extra exec in the timed start, as a taskset in front of the command would add).
int spawn_on(int cpu, pid_t* pid, const char* file, const posix_spawn_file_actions_t* fa, char* const* argv) {
  cpu_set_t own;
  // A negative cpu means no pinning. Without the old mask in hand there would be nothing to
  // restore, so the move also depends on reading it.
  const bool move = cpu >= 0 && sched_getaffinity(0, sizeof own, &own) == 0;
  if (move) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) die("cannot run on CPU " + std::to_string(cpu));
  }
  const int rc = posix_spawnp(pid, file, fa, nullptr, argv, environ);
  // Restored whether or not the spawn worked, before the caller sees the result.
  if (move) sched_setaffinity(0, sizeof own, &own);
  return rc;
}

int cmd_startup(const Args& a) {
  auto port = static_cast<uint16_t>(std::stoi(a.required("port")));
  const int runs = static_cast<int>(a.num("runs", 10));
  const std::string request =
      "GET " + a.get("path", "/health") + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (a.command.empty()) die("startup needs -- COMMAND");
  const int cpu = static_cast<int>(a.num("cpu", -1));
  std::vector<char*> argv;
  // The pointers refer to the strings in a.command, which outlive every spawn; posix_spawnp takes
  // a null-terminated array of non-const pointers.
  for (auto& s : a.command) argv.push_back(const_cast<char*>(s.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The command's own output must not mix with the JSON object that loadgen prints on stdout.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);

  std::vector<int64_t> samples;
  int failures = 0;
  for (int r = 0; r < runs; ++r) {
    pid_t pid;
    // Taken before the spawn, so a sample covers process creation and loading as well as the
    // server's own start.
    int64_t t0 = now_ns();
    if (spawn_on(cpu, &pid, argv[0], &fa, argv.data()) != 0) die("cannot start " + a.command[0]);
    bool up = false;
    while (now_ns() - t0 < 5'000'000'000) {
      if (probe(port, request)) {
        up = true;
        break;
      }
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        // The process ended by itself and waitpid has reaped it. Its number may be reused, so pid
        // is cleared to keep stop_child from signalling another process.
        pid = -1;
        break;
      }
      // The pause between probes, 100 µs plus the time of a probe, is the limit on how finely a
      // start can be timed.
      usleep(100);
    }
    int64_t t1 = now_ns();
    if (up)
      samples.push_back(t1 - t0);
    else
      ++failures;
    if (pid > 0) stop_child(pid);
    usleep(50'000);
  }
  std::printf("{\"mode\":\"startup\",\"runs\":%d,\"failures\":%d,%s}\n", runs, failures, summary("start", samples).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: loadgen ports|rate|stream|serve-stream|startup ...");
  // Cuts the slack the kernel may add to this thread's sleeps and timed waits to 1 ns; the usual
  // default of 50 µs would blur the short polling pauses.
  prctl(PR_SET_TIMERSLACK, 1UL);
  signal(SIGPIPE, SIG_IGN);
  std::string mode = argv[1];
  // Handled before parse_args because its count is a bare number, which parse_args would refuse.
  if (mode == "ports") return cmd_ports(argc, argv);
  Args a = parse_args(argc, argv, 2);
  if (mode == "rate") return cmd_rate(a);
  if (mode == "stream") return cmd_stream(a);
  if (mode == "serve-stream") return cmd_serve_stream(a);
  if (mode == "startup") return cmd_startup(a);
  die("unknown mode " + mode);
}
