// The Sparkplug B edge node's thread and its MQTT sessions (see edge_node.h).
#include "host/sparkplug/edge_node.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <mosquitto.h>
#include <nlohmann/json.hpp>

#include "host/service/worker_thread.h"
#include "host/sparkplug/payload.h"
#include "host/trace/momentary_command.h"

namespace host::sparkplug {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kNamespace = "spBv1.0";
// Historical metrics per DDATA after a birth: keeps each message well under a broker's limits.
constexpr std::size_t kHistoricalPerMessage = 500;
// How long a clean stop waits for the broker to take the NDEATH.
constexpr std::chrono::milliseconds kDeathAckWait{2000};

// Wall-clock time, for the timestamps inside payloads. Deadlines use the steady Clock instead, so
// that a step of the system time cannot stretch or cut a timeout.
int64_t utcNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// libmosquitto hands back the pointer given to mosquitto_new. The callbacks are captureless
// lambdas, as a C function pointer requires, and reach the node through it.
EdgeNode* self(void* obj) { return static_cast<EdgeNode*>(obj); }

}  // namespace

EdgeNode::EdgeNode(const MetricMap& map, MetricChanges& changes, Force force, Release release, Log log, Settings settings)
    : map_(map), changes_(changes), force_(std::move(force)), release_(std::move(release)), log_(std::move(log)),
      settings_(std::move(settings)), stopFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

// The descriptor is closed after stop() has joined the thread, because that thread polls it until
// it ends.
EdgeNode::~EdgeNode() {
  stop();
  if (stopFd_ >= 0) close(stopFd_);
}

void EdgeNode::start() { thread_ = modbus::startWorker([this] { run(); }); }

// May be called again, as the destructor does: exchange lets the first call alone write to the
// eventfd, and joinable() skips a thread already joined or not started. The flag is set before the
// write, so a thread woken by the descriptor finds it true.
void EdgeNode::stop() {
  if (!stopping_.exchange(true)) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(stopFd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
}

std::string EdgeNode::endpoint() const {
  // A colon in the host marks an IPv6 address, which needs brackets to keep the port apart: "::1"
  // with port 1883 gives "[::1]:1883".
  const bool v6 = settings_.host.find(':') != std::string::npos;
  return (v6 ? "[" + settings_.host + "]" : settings_.host) + ":" + std::to_string(settings_.port);
}

std::string EdgeNode::status() const {
  std::lock_guard lock(statusMutex_);
  return "sparkplug " + endpoint() + ": " + state_ + "; node " + settings_.group + "/" + settings_.node + ", sessions " +
         std::to_string(sessions_) + ", messages " + std::to_string(messages_) + ", changes lost to the store's bound " +
         std::to_string(lostToBound_);
}

// For group G and node N, "NDEATH" without the device gives "spBv1.0/G/NDEATH/N", and "DDATA" with
// it gives "spBv1.0/G/DDATA/N/ORVANTE". onMessage compares incoming topics with the same strings
// that were subscribed to.
std::string EdgeNode::topic(std::string_view type, bool device) const {
  std::string t = std::string(kNamespace) + "/" + settings_.group + "/" + std::string(type) + "/" + settings_.node;
  if (device) t += "/" + std::string(kDeviceName);
  return t;
}

// Returns the present number and then advances: after 255 is handed out the next is 0. Call it
// once per message that carries a seq, since a number taken without a message is a gap to the
// receiver.
uint64_t EdgeNode::nextSeq() {
  const uint64_t s = seq_;
  seq_ = (seq_ + 1) % 256;
  return s;
}

// Sleeps for up to `pause`, but wakes at once on stop(). Nothing reads the eventfd, so it stays
// readable and later waits return immediately too. The result is the flag, not poll's return
// value, so a timeout or an interrupted poll counts as no stop.
bool EdgeNode::waitStop(std::chrono::milliseconds pause) {
  pollfd p{stopFd_, POLLIN, 0};
  poll(&p, 1, static_cast<int>(pause.count()));
  return stopping_.load();
}

void EdgeNode::run() {
  // The births need every metric's value: the first buffer brings them (bounded wait).
  const auto valuesDeadline = Clock::now() + std::chrono::seconds(5);
  while (!changes_.complete() && Clock::now() < valuesDeadline) {
    if (waitStop(std::chrono::milliseconds(20))) return;
  }
  // The pause doubles after each attempt that the broker did not accept. With the default settings
  // it runs 500, 1000, 2000, 4000, 8000, 16000 ms and then stays at 30000, since 32000 is capped.
  std::chrono::milliseconds pause = settings_.firstRetry;
  while (!stopping_.load()) {
    const End end = session();
    if (end == End::Stopped) break;
    // Refused also covers an attempt that got no CONNACK or failed in its setup. bdSeq_ stays as
    // it is then, and the next attempt arms its Will with the same number.
    if (end == End::Refused) {
      if (waitStop(pause)) break;
      pause = std::min(pause * 2, settings_.maxRetry);
      continue;
    }
    // The broker accepted that session: the next one has the next bdSeq.
    bdSeq_ = (bdSeq_ + 1) % 256;
    // An accepted session ends the back-off, so the reconnect after a lost connection starts from
    // the short pause again.
    pause = settings_.firstRetry;
    if (waitStop(pause)) break;
  }
  std::lock_guard lock(statusMutex_);
  state_ = "stopped";
}

// Sets up a fresh client, then loops: check for the end conditions, publish what is due, wait in
// poll, let libmosquitto read and write. The callbacks run inside those library calls and mostly
// set flags that the next turn acts on. After the loop the flags decide which End is returned and
// what status() shows.
EdgeNode::End EdgeNode::session() {
  // These flags belong to one connection. lastStateMs_, bdSeq_ and outageReported_ are left out on
  // purpose: they must carry over from one session to the next.
  connected_ = refused_ = lost_ = born_ = hostOffline_ = hostOnline_ = false;
  deathMid_ = -1;
  deathAcked_ = false;
  const std::string clientId = "orvante-" + settings_.group + "-" + settings_.node;
  // `true` asks for a clean session: the broker keeps no subscriptions for this client id, which
  // is why onConnect subscribes each time.
  mosq_ = mosquitto_new(clientId.c_str(), true, this);
  if (!mosq_) return End::Refused;
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_connect_callback_set(mosq_, [](mosquitto*, void* obj, int rc) { self(obj)->onConnect(rc); });
  mosquitto_message_callback_set(mosq_, [](mosquitto*, void* obj, const mosquitto_message* m) { self(obj)->onMessage(*m); });
  mosquitto_publish_callback_set(mosq_, [](mosquitto*, void* obj, int mid) {
    EdgeNode* node = self(obj);
    if (mid == node->deathMid_) node->deathAcked_ = true;
  });
  if (!settings_.user.empty()) mosquitto_username_pw_set(mosq_, settings_.user.c_str(), settings_.password.c_str());
  std::string problem;
  if (!settings_.tlsCa.empty()) {
    const int rc = mosquitto_tls_set(mosq_, settings_.tlsCa.c_str(), nullptr, nullptr, nullptr, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) problem = std::string("TLS: ") + mosquitto_strerror(rc);
  }
  // The Will: this session's NDEATH, with the bdSeq its NBIRTH will carry.
  const std::string death = nodeDeath(bdSeq_, utcNowMs());
  const std::string deathTopic = topic("NDEATH", false);
  if (problem.empty()) {
    // The Will travels in the CONNECT packet, so it must be set before connecting. It uses QoS 1
    // and is not retained.
    const int rc = mosquitto_will_set(mosq_, deathTopic.c_str(), static_cast<int>(death.size()), death.data(), 1, false);
    if (rc != MOSQ_ERR_SUCCESS) problem = std::string("Will: ") + mosquitto_strerror(rc);
  }
  if (problem.empty()) {
    // Success here means only that the attempt has begun. The broker's answer arrives through
    // onConnect while the loop below runs, and connectDeadline bounds the wait for it.
    const int rc = mosquitto_connect_async(mosq_, settings_.host.c_str(), settings_.port, settings_.keepAliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS) problem = rc == MOSQ_ERR_ERRNO ? std::string(strerror(errno)) : mosquitto_strerror(rc);
  }

  const auto connectDeadline = Clock::now() + settings_.connectTimeout;
  End end = End::Refused;
  // A problem found during setup skips the loop altogether, and `end` keeps its initial Refused.
  while (problem.empty()) {
    if (stopping_.load()) {
      // Before CONNACK there is no session to close, so a stop then just leaves the loop.
      if (connected_) endSession(true);
      end = End::Stopped;
      break;
    }
    // Handled here and not in onMessage, because endSession calls mosquitto_loop_read itself and
    // would otherwise run from within a callback of that same function.
    if (hostOffline_) {
      endSession(false);
      break;
    }
    if (refused_ || lost_) break;
    if (!connected_ && Clock::now() >= connectDeadline) {
      problem = "no answer to CONNECT";
      break;
    }
    // Births come before publishData in the turn, so no DDATA can precede them. Without a
    // configured primary host they go out as soon as the broker accepts; with one they wait for
    // its STATE online.
    if (connected_ && !born_ && (settings_.primaryHost.empty() || hostOnline_)) publishBirths();
    if (born_) publishData();

    const int sock = mosquitto_socket(mosq_);
    // Asks for POLLOUT only while the library has something to send: a socket is writable nearly
    // all the time, and poll would return at once in a busy loop.
    pollfd fds[3] = {{sock, static_cast<short>(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0)), 0},
                     {changes_.wakeFd(), POLLIN, 0},
                     {stopFd_, POLLIN, 0}};
    int timeoutMs = 1000;  // keep-alive pings come from loop_misc
    // Until the broker answers, shorter waits let connectDeadline be noticed within about 100 ms
    // rather than a second.
    if (!connected_) timeoutMs = std::min(timeoutMs, 100);
    poll(fds, 3, timeoutMs);
    // Cleared before the next turn's publishData takes the changes. The other order could wipe the
    // wake of a change that arrived after the take and leave it waiting for the poll timeout.
    if (fds[1].revents & POLLIN) changes_.clearWake();
    int rc = MOSQ_ERR_SUCCESS;
    // Hang-ups and errors also lead to a read, so that the library meets the failure and returns
    // it as rc.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) rc = mosquitto_loop_read(mosq_, 16);
    if (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(mosq_)) rc = mosquitto_loop_write(mosq_, 16);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(mosq_);
    if (rc != MOSQ_ERR_SUCCESS) {
      const std::string why = rc == MOSQ_ERR_ERRNO ? std::string(strerror(errno)) : mosquitto_strerror(rc);
      lost_ = connected_;
      problem = why;
      break;
    }
  }

  const bool established = connected_;
  // hostOffline_ is tested first because connected_ is true in that case as well. A session that
  // ended by stop() skips all of this, and run() sets the final state.
  if (end != End::Stopped) {
    if (hostOffline_) {
      end = End::HostOffline;
      log_("sparkplug: primary host " + settings_.primaryHost + " is offline: NDEATH published, reconnecting to wait for it");
      std::lock_guard lock(statusMutex_);
      state_ = "waiting for the primary host " + settings_.primaryHost;
    } else if (established) {
      end = End::Lost;
      log_("sparkplug: broker " + endpoint() + " connection lost (" + problem + "); changes are stored until the next birth");
      // Silences the failed attempts that follow, so an outage is logged once however many retries
      // it takes. onConnect clears the flag when a broker accepts.
      outageReported_ = true;
      std::lock_guard lock(statusMutex_);
      state_ = "connection lost (" + problem + "), reconnecting";
    } else if (!refused_) {  // a refusal was reported by onConnect
      if (!outageReported_) log_("sparkplug: cannot connect to the broker " + endpoint() + " (" + problem + "); retrying");
      outageReported_ = true;
      std::lock_guard lock(statusMutex_);
      state_ = "not connected (" + problem + "), retrying";
    }
  }
  mosquitto_destroy(mosq_);
  mosq_ = nullptr;
  return end;
}

// Runs on the node's thread from within mosquitto_loop_read. A refusal only sets the flag and the
// texts; the session loop sees refused_ on its next turn and leaves.
void EdgeNode::onConnect(int rc) {
  if (rc != 0) {
    refused_ = true;
    if (!outageReported_)
      log_("sparkplug: the broker " + endpoint() + " refused the connection (" + mosquitto_connack_string(rc) + "); retrying");
    outageReported_ = true;
    std::lock_guard lock(statusMutex_);
    state_ = std::string("refused (") + mosquitto_connack_string(rc) + "), retrying";
    return;
  }
  connected_ = true;
  outageReported_ = false;
  // Commands, and the primary host's state before any birth.
  if (!settings_.primaryHost.empty())
    mosquitto_subscribe(mosq_, nullptr, (std::string(kNamespace) + "/STATE/" + settings_.primaryHost).c_str(), 1);
  mosquitto_subscribe(mosq_, nullptr, topic("NCMD", false).c_str(), 1);
  mosquitto_subscribe(mosq_, nullptr, topic("DCMD", true).c_str(), 1);
  log_("sparkplug: connected to " + endpoint() + " as " + settings_.group + "/" + settings_.node + " (bdSeq " +
       std::to_string(bdSeq_) + ")" + (settings_.primaryHost.empty() ? "" : "; waiting for the primary host " + settings_.primaryHost));
  std::lock_guard lock(statusMutex_);
  ++sessions_;
  state_ = settings_.primaryHost.empty() ? "connected" : "connected, waiting for the primary host " + settings_.primaryHost;
}

// Three topics are subscribed at most, so whatever is neither NCMD nor DCMD is treated as the
// primary host's STATE.
void EdgeNode::onMessage(const mosquitto_message& m) {
  const std::string t = m.topic ? m.topic : "";
  const std::string payload(static_cast<const char*>(m.payload), static_cast<std::size_t>(m.payloadlen));
  if (t == topic("NCMD", false)) {
    const std::optional<bool> rebirth = rebirthRequested(payload);
    // An empty optional means an undecodable payload, false a valid command that asks for no
    // rebirth. A rebirth asked for before the first births is dropped, as those are still to come.
    if (!rebirth) log_("sparkplug: NCMD refused: the payload does not decode");
    else if (*rebirth && born_) publishBirths();
    return;
  }
  if (t == topic("DCMD", true)) {
    applyWrites(payload);
    return;
  }
  // The primary host's STATE: {"online": BOOL, "timestamp": MS}.
  const nlohmann::json state = nlohmann::json::parse(payload, nullptr, false);
  // The order of the tests matters: operator[] on a const json object requires the key to exist,
  // so contains() must come first. The parse above was told not to throw, and bad text shows up as
  // a discarded value.
  if (state.is_discarded() || !state.is_object() || !state.contains("online") || !state["online"].is_boolean() ||
      !state.contains("timestamp") || !state["timestamp"].is_number_integer()) {
    log_("sparkplug: ignored a STATE of " + settings_.primaryHost + " that is not {\"online\": BOOL, \"timestamp\": MS}");
    return;
  }
  const int64_t stamp = state["timestamp"].get<int64_t>();
  // An equal timestamp is accepted, so the same retained STATE delivered again after a reconnect
  // still counts. With 1000 as the last one, 1000 passes and 999 is ignored.
  if (lastStateMs_ && stamp < *lastStateMs_) {
    log_("sparkplug: ignored a STATE of " + settings_.primaryHost + " older than the last one (" + std::to_string(stamp) +
         " < " + std::to_string(*lastStateMs_) + ")");
    return;
  }
  lastStateMs_ = stamp;
  hostOnline_ = state["online"].get<bool>();
  // Offline before the births needs no action: hostOnline_ is now false, which holds them back
  // while the connection stays open.
  if (hostOnline_) {
    if (!born_) log_("sparkplug: primary host " + settings_.primaryHost + " is online");
  } else if (born_) {
    hostOffline_ = true;  // the session loop publishes the NDEATH and disconnects
  }
}

// Each write in the payload is judged alone: a refused one is logged and skipped, and the rest
// still apply. Only a payload that does not decode rejects them all.
void EdgeNode::applyWrites(const std::string& payload) {
  const std::optional<std::vector<MetricWrite>> writes = deviceWrites(payload, map_);
  if (!writes) {
    log_("sparkplug: DCMD refused: the payload does not decode");
    return;
  }
  for (const MetricWrite& w : *writes) {
    if (!w.refusal.empty()) {
      log_("sparkplug: DCMD write of " + w.label + " refused: " + w.refusal);
      continue;
    }
    // A push-button input (the manual request) is pressed as the web page presses it: TRUE
    // starts or renews a pulse that the host ends itself, FALSE lets go; no force stays.
    MomentaryCommands* momentary = MomentaryCommands::running();
    if (momentary && momentary->pressable(w.metric->variable->name)) {
      if (w.value->bytes[0]) momentary->press(*w.metric->variable, MomentaryCommands::kCommandPulse);
      else momentary->letGo(*w.metric->variable);
      log_("sparkplug: DCMD " + w.label + " = " + formatValue(w.metric->variable->type, *w.value) +
           (w.value->bytes[0] ? " (pressed)" : " (let go)"));
      continue;
    }
    force_(*w.metric->variable, *w.value);
    log_("sparkplug: DCMD forced " + w.label + " = " + formatValue(w.metric->variable->type, *w.value));
  }
}

// messages_ counts what the library accepted for sending, not what the broker acknowledged. `mid`
// receives the message id when the caller wants to recognise the acknowledgement, as endSession
// does.
void EdgeNode::publish(const std::string& t, const std::string& payload, int qos, int* mid) {
  if (mosquitto_publish(mosq_, mid, t.c_str(), static_cast<int>(payload.size()), payload.data(), qos, false) ==
      MOSQ_ERR_SUCCESS) {
    std::lock_guard lock(statusMutex_);
    ++messages_;
  }
}

void EdgeNode::publishBirths() {
  // Changes that wait to be published while born go out before the births that supersede them.
  if (born_) publishData();
  std::vector<std::optional<MetricSample>> latest;
  MetricChanges::Taken stored = changes_.takeWithLatest(&latest);
  const int64_t now = utcNowMs();
  // The numbering restarts with the births: NBIRTH stands for 0, which the nextSeq() after it uses
  // up, DBIRTH gets 1 and the first DDATA 2.
  seq_ = 0;
  publish(topic("NBIRTH", false), nodeBirth(bdSeq_, now), 0);
  nextSeq();
  publish(topic("DBIRTH", true), deviceBirth(map_, latest, nextSeq(), now), 0);
  const bool rebirth = born_;
  born_ = true;
  log_("sparkplug: " + std::string(rebirth ? "births published again" : "births published") + " (bdSeq " +
       std::to_string(bdSeq_) + ", " + std::to_string(map_.metrics().size()) + " metrics)");
  // What changed while nothing could be published, in order, as historical metrics.
  if (stored.dropped != 0) {
    log_("sparkplug: " + std::to_string(stored.dropped) + " changes were lost to the store's bound of " +
         std::to_string(kStoredChangesBound) + " (the oldest first)");
    std::lock_guard lock(statusMutex_);
    lostToBound_ += stored.dropped;
  }
  // Splits the stored changes in order: 1200 samples become messages of 500, 500 and 200, each
  // with its own seq. With no samples the loop sends nothing.
  for (std::size_t from = 0; from < stored.samples.size(); from += kHistoricalPerMessage) {
    const std::size_t to = std::min(stored.samples.size(), from + kHistoricalPerMessage);
    const std::vector<MetricSample> part(stored.samples.begin() + static_cast<std::ptrdiff_t>(from),
                                         stored.samples.begin() + static_cast<std::ptrdiff_t>(to));
    publish(topic("DDATA", true), deviceData(part, true, nextSeq(), now), 0);
  }
  if (!stored.samples.empty())
    log_("sparkplug: " + std::to_string(stored.samples.size()) + " stored changes published as historical metrics");
  std::lock_guard lock(statusMutex_);
  state_ = "online (bdSeq " + std::to_string(bdSeq_) + ")";
}

// Drains the store into one DDATA. The session loop calls it only once born, since changes taken
// earlier would lose their place as historical metrics after the births.
void EdgeNode::publishData() {
  MetricChanges::Taken news = changes_.take();
  if (news.dropped != 0) {
    log_("sparkplug: " + std::to_string(news.dropped) + " changes were lost to the store's bound");
    std::lock_guard lock(statusMutex_);
    lostToBound_ += news.dropped;
  }
  // Returns before nextSeq(), so an idle turn uses up no number.
  if (news.samples.empty()) return;
  publish(topic("DDATA", true), deviceData(news.samples, false, nextSeq(), utcNowMs()), 0);
}

// Closes an accepted connection in order: pending changes, DDEATH, NDEATH, DISCONNECT. With
// `deviceDeath` false, or before any births, the first two are left out and untaken changes stay
// in the store for the next births.
void EdgeNode::endSession(bool deviceDeath) {
  if (born_ && deviceDeath) {
    publishData();
    // The namespace is spelled out because the parameter deviceDeath hides the function of the
    // same name.
    publish(topic("DDEATH", true), sparkplug::deviceDeath(nextSeq(), utcNowMs()), 0);
  }
  // MQTT sends no Will on a clean disconnect: the NDEATH goes out by hand, and the broker's
  // acknowledgement is awaited (bounded) so that it is not lost with the connection.
  publish(topic("NDEATH", false), nodeDeath(bdSeq_, utcNowMs()), 1, &deathMid_);
  const auto deadline = Clock::now() + kDeathAckWait;
  // The session loop is not turning now, so this one drives the socket itself. deathAcked_ is set
  // by the publish callback, during the read that brings the acknowledgement for deathMid_. Each
  // poll lasts at most 50 ms, so the deadline is checked often.
  while (!deathAcked_ && Clock::now() < deadline) {
    const int sock = mosquitto_socket(mosq_);
    pollfd p{sock, static_cast<short>(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0)), 0};
    poll(&p, 1, 50);
    int rc = MOSQ_ERR_SUCCESS;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) rc = mosquitto_loop_read(mosq_, 16);
    if (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(mosq_)) rc = mosquitto_loop_write(mosq_, 16);
    if (rc != MOSQ_ERR_SUCCESS) break;
  }
  mosquitto_disconnect(mosq_);
  // The DISCONNECT may still be queued; it is pushed out in a bounded number of tries, because the
  // caller destroys the client soon after.
  for (int i = 0; i < 20 && mosquitto_want_write(mosq_); ++i) {
    if (mosquitto_loop_write(mosq_, 16) != MOSQ_ERR_SUCCESS) break;
  }
  born_ = false;
}

}  // namespace host::sparkplug
