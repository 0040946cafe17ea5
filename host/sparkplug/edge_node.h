// The Sparkplug B edge node on one MQTT broker: a thread of its own that connects (our own
// reconnect loop: libmosquitto's would re-arm the Will with an old bdSeq), arms the NDEATH as
// the Will, publishes the births, the changes by exception and the deaths, and takes the
// commands. The cycle never waits for it: it reads the metrics' changes from MetricChanges
// and writes to the program only through the host's force path (the callbacks).
//
// Session rules kept here: bdSeq rises once per MQTT session that the broker accepted, never
// per failed attempt; NBIRTH (seq 0, same bdSeq as the Will) then DBIRTH of the device ORVANTE
// after every connect, before any data; seq rises with every NBIRTH, DBIRTH, DDATA and DDEATH,
// wrapping after 255; with a primary host the births wait for its STATE online, a STATE older
// than the last one seen is ignored, and its offline ends the session with an NDEATH. Changes
// made while nothing could be published go out after the next births as historical metrics.
//
// Threads: start(), stop() on the main thread; status() on any thread; everything else,
// libmosquitto's callbacks included, on the node's thread (libmosquitto is driven by our own
// poll loop, never by its own thread).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "host/sparkplug/metric_changes.h"
#include "host/sparkplug/metric_map.h"

struct mosquitto;
struct mosquitto_message;

namespace host::sparkplug {

// The name of the program as a Sparkplug device under the edge node.
constexpr std::string_view kDeviceName = "ORVANTE";

class EdgeNode {
 public:
  using Force = std::function<void(const Variable& variable, const Value& value)>;
  using Release = std::function<void(const Variable& variable)>;
  using Log = std::function<void(const std::string& line)>;

  struct Settings {
    std::string host;  // name or address (IPv6 without brackets)
    uint16_t port = 1883;
    std::string group, node, primaryHost;  // primaryHost empty: none to wait for
    std::string user, password;            // user empty: no login
    std::string tlsCa;                     // empty: plain TCP
    int keepAliveSeconds = 10;
    std::chrono::milliseconds firstRetry{500}, maxRetry{30000};
    std::chrono::milliseconds connectTimeout{10000};  // for the broker's CONNACK
  };

  EdgeNode(const MetricMap& map, MetricChanges& changes, Force force, Release release, Log log, Settings settings);
  ~EdgeNode();
  EdgeNode(const EdgeNode&) = delete;
  EdgeNode& operator=(const EdgeNode&) = delete;

  void start();
  // Publishes the changes still pending, DDEATH and NDEATH, and disconnects; returns within a
  // few seconds even when the broker does not answer.
  void stop();
  std::string status() const;

 private:
  enum class End { Refused, Lost, HostOffline, Stopped };
  void run();
  // One MQTT connection, from the attempt to its end.
  End session();
  bool waitStop(std::chrono::milliseconds pause);
  void onConnect(int rc);
  void onMessage(const mosquitto_message& message);
  void publishBirths();
  void publishData();
  void publish(const std::string& topic, const std::string& payload, int qos, int* mid = nullptr);
  void endSession(bool deviceDeath);
  void applyWrites(const std::string& payload);
  uint64_t nextSeq();
  std::string topic(std::string_view type, bool device) const;
  std::string endpoint() const;

  const MetricMap& map_;
  MetricChanges& changes_;
  Force force_;
  Release release_;
  Log log_;
  Settings settings_;
  std::thread thread_;
  int stopFd_ = -1;  // an eventfd: readable once stop() was called
  std::atomic<bool> stopping_{false};

  // The node's thread only.
  mosquitto* mosq_ = nullptr;
  bool connected_ = false;     // CONNACK accepted
  bool refused_ = false;       // CONNACK refused or the connection failed before it
  bool lost_ = false;          // the connection broke
  bool born_ = false;          // births published in this session
  bool hostOffline_ = false;   // the primary host said offline while we were born
  bool hostOnline_ = false;    // the primary host's last STATE said online
  std::optional<int64_t> lastStateMs_;
  uint64_t seq_ = 0;
  uint64_t bdSeq_ = 0;
  int deathMid_ = -1;
  bool deathAcked_ = false;
  bool outageReported_ = false;

  mutable std::mutex statusMutex_;  // guards the status fields below
  std::string state_ = "not connected yet";
  uint64_t messages_ = 0, sessions_ = 0, lostToBound_ = 0;
};


}  // namespace host::sparkplug
