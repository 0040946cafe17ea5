// The fleet over MQTT on one machine: N orvante-host processes (real time, --quiet), each its
// own Sparkplug edge node, one mosquitto broker started here on a free loopback port, and one
// subscriber (in this program: libmosquitto and our own payload code) that decodes every DDATA.
// Figures: messages per second at the broker ($SYS counters) and at the subscriber, the latency
// from the cycle that changed a metric (its time stamp) to the subscriber (p50, p99), each
// host's CPU and resident size with MQTT on and with MQTT off, and, while the fleet runs with
// MQTT and without, the cycle-start timing of a module against cyclictest (orvante-cycle-timing
// beside them: the hosts themselves have no cycle probes). The hosts run in their start-up delay, where the two blinking lamps (mapped here)
// change about twice a second: the steady traffic of a fleet reporting by exception.
// Threads: main (processes, phases, figures), libmosquitto's network thread (the subscriber).
// This program calls the operating system directly (child processes, /proc): it measures.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <mosquitto.h>

#include "host/sparkplug/sparkplug_b.pb.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Options {
  int hosts = 50;
  int seconds = 30;
  bool cyclictest = true;
};

int64_t utcMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

uint16_t freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// A child process; its standard input a pipe kept open (the host's command reader), its output
// to /dev/null unless `keepOutput`.
struct Child {
  pid_t pid = -1;
  int input = -1;
};

Child spawn(const std::vector<std::string>& args, bool keepOutput = false) {
  int in[2];
  if (pipe(in) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    close(in[0]);
    close(in[1]);
    if (!keepOutput) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
    }
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(in[0]);
  return {pid, in[1]};
}

void stopChild(Child& c) {
  if (c.pid <= 0) return;
  kill(c.pid, SIGTERM);
  for (int i = 0; i < 300; ++i) {
    if (waitpid(c.pid, nullptr, WNOHANG) == c.pid) {
      c.pid = -1;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  if (c.pid > 0) {
    kill(c.pid, SIGKILL);
    waitpid(c.pid, nullptr, 0);
  }
  if (c.input >= 0) close(c.input);
  c = {};
}

// utime + stime of a process, in clock ticks; its resident size in kB.
long cpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return utime + stime;
}

long rssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

double percentile(std::vector<int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))]);
}

// The one subscriber: every DDATA decoded, each metric's latency from its cycle's time stamp.
struct Subscriber {
  std::mutex mutex;
  std::vector<int64_t> latencies;
  std::set<std::string> lateNodes;  // nodes with a metric later than a second
  uint64_t messages = 0;
  bool measuring = false;
  long brokerReceived = -1, brokerSent = -1;  // the broker's $SYS counters, newest
};

void onMessage(mosquitto*, void* obj, const mosquitto_message* m) {
  auto* s = static_cast<Subscriber*>(obj);
  const int64_t now = utcMs();
  const std::string topic = m->topic;
  std::lock_guard lock(s->mutex);
  if (topic == "$SYS/broker/messages/received" || topic == "$SYS/broker/messages/sent") {
    const long v = std::atol(std::string(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen)).c_str());
    (topic == "$SYS/broker/messages/received" ? s->brokerReceived : s->brokerSent) = v;
    return;
  }
  if (!s->measuring || topic.find("/DDATA/") == std::string::npos) return;
  ++s->messages;
  orvante::sparkplug::wire::Payload p;
  if (!p.ParseFromArray(m->payload, m->payloadlen)) return;
  for (const auto& metric : p.metrics()) {
    if (!metric.has_timestamp() || metric.is_historical()) continue;
    s->latencies.push_back(now - static_cast<int64_t>(metric.timestamp()));
    if (s->latencies.back() > 1000) s->lateNodes.insert(topic.substr(topic.rfind("/DDATA/") + 7));
  }
}

struct PhaseFigures {
  double cpuPercentMean = 0, cpuPercentMax = 0;
  double rssMeanKb = 0, rssMaxKb = 0;
};

PhaseFigures runPhase(const Options& o, const fs::path& dir, const std::string& host, uint16_t port, bool mqtt,
                      Subscriber* sub, const std::string& cycleTiming) {
  std::vector<Child> hosts;
  for (int i = 0; i < o.hosts; ++i) {
    std::vector<std::string> args = {host, "--state-dir", (dir / ("host" + std::to_string(i))).string(), "--start-time",
                                     "06:00:00", "--quiet", "--log-level", "critical"};
    if (mqtt) {
      for (const std::string& a : {std::string("--mqtt"), "127.0.0.1:" + std::to_string(port), std::string("--sparkplug-node"),
                                   "station" + std::to_string(i), std::string("--mqtt-map"), (dir / "map.csv").string()})
        args.push_back(a);
    }
    hosts.push_back(spawn(args));
  }
  std::this_thread::sleep_for(o.seconds < 3 ? 1s : 3s);  // every host running, connected and born
  long sentBefore = 0, receivedBefore = 0;
  {
    std::lock_guard lock(sub->mutex);
    sub->measuring = mqtt;
    sub->latencies.clear();
    sub->lateNodes.clear();
    sub->messages = 0;
    receivedBefore = sub->brokerReceived;
    sentBefore = sub->brokerSent;
  }
  std::vector<long> before;
  for (const Child& c : hosts) before.push_back(cpuTicks(c.pid));
  const auto start = std::chrono::steady_clock::now();
  Child timing;
  if (!cycleTiming.empty()) {
    std::vector<std::string> args = {cycleTiming, "--cycles", std::to_string(o.seconds * 1000 / 20), "--label",
                                     "module beside " + std::to_string(o.hosts) + " hosts, MQTT " + (mqtt ? "on" : "off")};
    if (!o.cyclictest) args.push_back("--no-cyclictest");
    std::fflush(stdout);
    timing = spawn(args, true);
  }
  std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
  if (timing.pid > 0) waitpid(timing.pid, nullptr, 0), close(timing.input);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  PhaseFigures f;
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    const double pct = 100.0 * static_cast<double>(cpuTicks(hosts[i].pid) - before[i]) / hz / elapsed;
    const double rss = static_cast<double>(rssKb(hosts[i].pid));
    f.cpuPercentMean += pct / static_cast<double>(hosts.size());
    f.cpuPercentMax = std::max(f.cpuPercentMax, pct);
    f.rssMeanKb += rss / static_cast<double>(hosts.size());
    f.rssMaxKb = std::max(f.rssMaxKb, rss);
  }
  if (mqtt) {
    std::lock_guard lock(sub->mutex);
    sub->measuring = false;
    std::printf("messages per second: broker received %.0f, broker sent %.0f, DDATA at the subscriber %.0f\n",
                static_cast<double>(sub->brokerReceived - receivedBefore) / elapsed,
                static_cast<double>(sub->brokerSent - sentBefore) / elapsed, static_cast<double>(sub->messages) / elapsed);
    std::printf("latency cycle change -> subscriber ms: p50 %.0f p99 %.0f max %.0f (%zu metrics)\n",
                percentile(sub->latencies, 0.5), percentile(sub->latencies, 0.99), percentile(sub->latencies, 1.0),
                sub->latencies.size());
    if (!sub->lateNodes.empty()) {
      std::printf("nodes with a metric later than 1 s:");
      for (const std::string& n : sub->lateNodes) std::printf(" %s", n.c_str());
      std::printf("\n");
    }
  }
  std::printf("hosts with MQTT %s: CPU %% mean %.2f max %.2f; RSS kB mean %.0f max %.0f\n", mqtt ? "on " : "off",
              f.cpuPercentMean, f.cpuPercentMax, f.rssMeanKb, f.rssMaxKb);
  for (Child& c : hosts) stopChild(c);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--hosts" && i + 1 < argc) o.hosts = std::atoi(argv[++i]);
    else if (a == "--seconds" && i + 1 < argc) o.seconds = std::atoi(argv[++i]);
    else if (a == "--no-cyclictest") o.cyclictest = false;
    else {
      std::fprintf(stderr, "usage: orvante-mqtt-fleet [--hosts N] [--seconds S] [--no-cyclictest]\n");
      return 2;
    }
  }
  const std::string host = ORVANTE_HOST_PROGRAM;
  const std::string cycleTiming = ORVANTE_CYCLE_TIMING_PROGRAM;
  char pattern[] = "/tmp/orvante-mqtt-fleet-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const fs::path dir = pattern;
  const uint16_t port = freePort();
  std::ofstream(dir / "mosquitto.conf") << "listener " << port << " 127.0.0.1\nallow_anonymous true\nsys_interval 1\n"
                                        << "max_queued_messages 100000\n";
  // The built-in metrics and the two blinking lamps.
  std::ofstream(dir / "map.csv") << "MANUAL_REQUEST,rw\nSUPPLY_OUT_1,ro\nSUPPLY_OUT_2,ro\nSUPPLY_OUT_3,ro\nAUTO_MODE,ro\n"
                                 << "MANUAL_MODE,ro\nRUNS_LEFT,ro\nSTATUS_LAMP,ro\nSUPPLY_LAMP,ro\n";
  Child broker = spawn({"mosquitto", "-c", (dir / "mosquitto.conf").string()});
  mosquitto_lib_init();
  Subscriber sub;
  mosquitto* client = mosquitto_new("orvante-fleet-subscriber", true, &sub);
  mosquitto_message_callback_set(client, onMessage);
  bool connected = false;
  for (int i = 0; i < 100 && !connected; ++i) {
    connected = mosquitto_connect(client, "127.0.0.1", port, 30) == MOSQ_ERR_SUCCESS;
    if (!connected) std::this_thread::sleep_for(50ms);
  }
  if (!connected) {
    std::fprintf(stderr, "orvante-mqtt-fleet: the broker did not start\n");
    stopChild(broker);
    return 1;
  }
  mosquitto_subscribe(client, nullptr, "spBv1.0/#", 0);
  mosquitto_subscribe(client, nullptr, "$SYS/broker/messages/#", 0);
  mosquitto_loop_start(client);
  std::printf("== fleet over MQTT: %d hosts (real time, --quiet), one mosquitto, one subscriber, %d s per phase\n", o.hosts,
              o.seconds);
  runPhase(o, dir, host, port, true, &sub, cycleTiming);
  runPhase(o, dir, host, port, false, &sub, cycleTiming);
  mosquitto_disconnect(client);
  mosquitto_loop_stop(client, false);
  mosquitto_destroy(client);
  mosquitto_lib_cleanup();
  stopChild(broker);
  fs::remove_all(dir);
  return 0;
}
