// The remote I/O link thread (see remote_io.h).
#include "host/modbus/remote_io.h"

#include <cerrno>
#include <optional>
#include <vector>

#include <modbus/modbus.h>

#include "host/service/worker_thread.h"
#include "host/net/listen_address.h"

namespace host::modbus {
namespace {

using Clock = std::chrono::steady_clock;

// The device answered with a Modbus exception: the link is fine, the entry is not.
bool isDeviceException(int error) { return error >= EMBXILFUN && error <= EMBXGTAR; }

// The flag sits in bytes[0], the same byte session() tests when it writes a bit, so a value read
// from a bit table compares directly with the one in the snapshot.
Value boolValue(bool on) {
  Value v;
  v.bytes[0] = on ? 1 : 0;
  return v;
}

// Whole seconds, cut off and not rounded: 1999 ms gives "1 s".
std::string seconds(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
}

}  // namespace

// forcedByLink_ runs parallel to map.entries(): flag i belongs to entry i, so both must keep the
// same size and order.
RemoteIo::RemoteIo(const ModbusMap& map, const LiveValues& values, Force force, Release release, Log log,
                   Settings settings)
    : map_(map),
      values_(values),
      force_(std::move(force)),
      release_(std::move(release)),
      log_(std::move(log)),
      settings_(std::move(settings)),
      forcedByLink_(map.entries().size(), false) {}

std::string RemoteIo::name() const { return "remote I/O " + formatEndpoint(settings_.host, settings_.port); }

// Runs once per outage: inputsSafe_ makes repeated calls return at once until a device answer
// clears it. forcedByLink_ is used here and in session() without the mutex, so both must stay on
// the link thread.
void RemoteIo::applySafeValues() {
  std::string why;
  {
    std::lock_guard lock(mutex_);
    if (inputsSafe_) return;
    inputsSafe_ = true;
    why = lastError_;
  }
  // Called after the mutex is released, because a callback that asks for status() or link() would
  // lock it a second time. The reason is copied out beforehand for the same purpose.
  if (onLinkChange) onLinkChange(false, why);
  const std::vector<MapEntry>& entries = map_.entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const MapEntry& e = entries[i];
    if (e.access != Access::In) continue;
    if (e.safe) {
      // Happens whether or not the link ever forced this input, so a device that is unreachable
      // from the start also leads to the safe value.
      force_(*e.variable, *e.safe);
    } else if (forcedByLink_[i]) {
      release_(*e.variable);  // only the link's own force: a force from the console stays
    }
    forcedByLink_[i] = false;
  }
}

RemoteIo::~RemoteIo() { stop(); }

void RemoteIo::start() {
  if (!thread_.joinable()) thread_ = startWorker([this] { run(); });
}

void RemoteIo::stop() {
  {
    // The flag changes under the mutex so that waitStop() cannot check it, miss the notification
    // and then sleep through its whole pause.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// True as soon as a stop is requested, even one made before the call; false when the pause has run
// out. The predicate keeps a spurious wakeup from cutting the pause short.
bool RemoteIo::waitStop(Clock::duration pause) {
  std::unique_lock lock(mutex_);
  return wake_.wait_for(lock, pause, [&] { return stop_; });
}

// Each turn makes a new context, connects and hands it to session(), which returns only on a stop
// or a broken link. `reported` limits an outage to one log line however many attempts fail, and
// only an answer from the device clears it.
void RemoteIo::run() {
  const std::string name = this->name();
  auto retry = settings_.firstRetry;
  bool reported = false;  // the present outage has been reported
  bool everUp = false;
  Clock::time_point downSince = Clock::now();
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stop_) return;
    }
    // By name and service, so that IPv6 devices and host names are reached (each connect
    // resolves the name again and tries its addresses in turn).
    modbus_t* context = modbus_new_tcp_pi(settings_.host.c_str(), std::to_string(settings_.port).c_str());
    if (!context) {
      log_(name + ": cannot create a client: " + modbus_strerror(errno));
      return;
    }
    // libmodbus takes seconds and microseconds apart, the latter below one million: 1500 ms
    // becomes 1 and 500000.
    const auto timeoutUs = std::chrono::duration_cast<std::chrono::microseconds>(settings_.responseTimeout).count();
    modbus_set_response_timeout(context, static_cast<uint32_t>(timeoutUs / 1'000'000),
                                static_cast<uint32_t>(timeoutUs % 1'000'000));
    if (modbus_connect(context) == 0) {
      // The link counts as up once the device has answered: a device that accepts connections
      // but answers nothing stays in the same outage.
      bool answered = false;
      // session() calls this at the first answer of a connection. Clearing inputsSafe_ lets the
      // next outage apply the safe values again, and resetting `retry` makes its first pause
      // short.
      auto up = [&] {
        answered = true;
        const Clock::time_point now = Clock::now();
        {
          std::lock_guard lock(mutex_);
          up_ = true;
          since_ = now;
          sinceWall_ = std::chrono::system_clock::now();
          inputsSafe_ = false;
        }
        log_(everUp ? name + ": connected again after " + seconds(now - downSince) + "; every output written"
                    : name + ": connected");
        if (onLinkChange) onLinkChange(true, {});
        everUp = true;
        reported = false;
        retry = settings_.firstRetry;
      };
      const bool broke = !session(context, up);
      modbus_close(context);
      modbus_free(context);
      if (!broke) return;
      // Connected but never answered: up_ and since_ stay as they are, so status() goes on
      // counting the same downtime.
      if (!answered) {
        if (!reported) {
          applySafeValues();
          std::string why;
          {
            std::lock_guard lock(mutex_);
            why = lastError_;
          }
          log_(name + ": no answer (" + why + "); retrying until it answers");
          if (everUp) outages_.fetch_add(1);
          reported = true;
        }
        if (waitStop(retry)) return;
        // The pause doubles up to the maximum: starting at 1 s with a maximum of 5 s, the pauses
        // are 1, 2, 4, 5, 5 s.
        retry = std::min(retry * 2, settings_.maxRetry);
        continue;
      }
      downSince = Clock::now();
      std::string why;
      {
        // The state turns to down before applySafeValues(), so whoever is told of the change
        // already reads the link as down.
        std::lock_guard lock(mutex_);
        up_ = false;
        since_ = downSince;
        sinceWall_ = std::chrono::system_clock::now();
        why = lastError_;
      }
      applySafeValues();
      outages_.fetch_add(1);
      log_(name + ": link lost (" + why + "); reconnecting");
      reported = true;
    } else {
      // The text is taken before modbus_free(), which may change errno.
      const std::string why = modbus_strerror(errno);
      modbus_free(context);
      {
        std::lock_guard lock(mutex_);
        lastError_ = why;
      }
      if (!reported) {
        applySafeValues();
        log_(name + ": cannot connect (" + why + "); retrying until it answers");
        if (everUp) outages_.fetch_add(1);
        reported = true;
      }
    }
    if (waitStop(retry)) return;
    retry = std::min(retry * 2, settings_.maxRetry);
  }
}

// Returns true when stopped, false when the link broke, with the cause then in lastError_. Each
// pass first writes the changed outputs, then reads the inputs if their poll is due, then waits
// for newer values.
bool RemoteIo::session(void* opaque, const std::function<void()>& answered) {
  modbus_t* context = static_cast<modbus_t*>(opaque);
  const std::vector<MapEntry>& entries = map_.entries();
  // Per connection: nothing counts as written, so every output goes out again.
  std::vector<std::optional<Value>> written(entries.size()), read(entries.size());
  // Kept per connection like the values, so a refusal that persists is logged again after a
  // reconnect.
  std::vector<bool> refused(entries.size(), false);  // a device exception already reported
  auto linkBroke = [&](int error) {
    std::lock_guard lock(mutex_);
    lastError_ = modbus_strerror(error);
    return false;
  };
  // A device that refuses one entry is told once; the link goes on with the others.
  auto refuse = [&](std::size_t i, const std::string& why) {
    if (refused[i]) return;
    refused[i] = true;
    const MapEntry& e = entries[i];
    log_("remote I/O: the device refused " + std::string(tableName(e.table)) + " " + std::to_string(e.address) + " (" +
         e.variable->name + "): " + why);
  };
  Clock::time_point nextPoll = Clock::now();
  bool exchanged = false;
  auto exchange = [&] {
    if (!exchanged) answered();
    exchanged = true;
  };
  // Without entries there is no request to be answered, so the connection alone counts as up.
  if (entries.empty()) exchange();
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stop_) return true;
    }
    // One snapshot serves the whole pass, both for the outputs and for the comparison of the
    // inputs below.
    const LiveValues::Snapshot snapshot = values_.snapshot();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const MapEntry& e = entries[i];
      if (e.access != Access::Out) continue;
      auto it = snapshot.values.find(e.variable->index);
      if (it == snapshot.values.end() || (written[i] && *written[i] == it->second)) continue;
      modbus_set_slave(context, e.unit.value_or(settings_.unit));
      int rc;
      if (isBitTable(e.table)) {
        rc = modbus_write_bit(context, e.address, it->second.bytes[0] ? 1 : 0);
      } else {
        uint16_t words[4];
        toRegisters(e.variable->type, it->second, words);
        // A value of several registers goes out in a single request, so that its words arrive
        // together. `words` limits the width to four registers.
        rc = e.width == 1 ? modbus_write_register(context, e.address, words[0])
                          : modbus_write_registers(context, e.address, e.width, words);
      }
      if (rc < 0) {
        // Saved at once, since later calls may overwrite errno.
        const int error = errno;
        if (!isDeviceException(error)) return linkBroke(error);
        refuse(i, modbus_strerror(error));
      } else {
        writes_.fetch_add(1, std::memory_order_relaxed);
      }
      // An exception is an answer too, so it also brings the link up.
      exchange();
      // Set after a refusal as well: a refused value is not sent again until the variable changes
      // or the link reconnects.
      written[i] = it->second;
    }
    const Clock::time_point now = Clock::now();
    if (now >= nextPoll) {
      for (std::size_t i = 0; i < entries.size(); ++i) {
        const MapEntry& e = entries[i];
        if (e.access != Access::In) continue;
        uint8_t bit = 0;
        uint16_t words[4] = {};
        int rc = -1;
        modbus_set_slave(context, e.unit.value_or(settings_.unit));
        switch (e.table) {
          case Table::Coil: rc = modbus_read_bits(context, e.address, 1, &bit); break;
          case Table::DiscreteInput: rc = modbus_read_input_bits(context, e.address, 1, &bit); break;
          case Table::HoldingRegister: rc = modbus_read_registers(context, e.address, e.width, words); break;
          case Table::InputRegister: rc = modbus_read_input_registers(context, e.address, e.width, words); break;
        }
        if (rc < 0) {
          const int error = errno;
          if (!isDeviceException(error)) return linkBroke(error);
          refuse(i, modbus_strerror(error));
          exchange();
          continue;
        }
        exchange();
        reads_.fetch_add(1, std::memory_order_relaxed);
        const std::optional<Value> value = isBitTable(e.table) ? boolValue(bit != 0) : fromRegisters(e.variable->type, words);
        // The registers hold nothing the variable's type can take: nothing is forced and read[i]
        // keeps the last good value.
        if (!value) {
          refuse(i, "the value is out of range for " + std::string(typeName(e.variable->type)));
          continue;
        }
        // Forced when the device shows something new, or when the program shows another value
        // (a release or another writer): the device owns this input.
        auto live = snapshot.values.find(e.variable->index);
        // Example: the device still reads 5 as before but the snapshot shows 7, so 5 is forced
        // again. After a reconnect read[i] is empty, so the first good reading is forced in any
        // case and replaces a safe value.
        if (!read[i] || *read[i] != *value || (live != snapshot.values.end() && live->second != *value)) {
          force_(*e.variable, *value);
          forcedByLink_[i] = true;
        }
        read[i] = value;
      }
      nextPoll += settings_.poll;
      // Polls keep a fixed rhythm, but missed ones are skipped, not caught up: with a poll of 1000
      // ms due at 1000 and a pass at 2500, the sum 2000 is already past, so the next is due at
      // 3500.
      if (nextPoll < now) nextPoll = now + settings_.poll;
    }
    // stop() does not wake this wait, so it is capped at 100 ms to have stop_ checked again soon.
    const Clock::time_point deadline = std::min(nextPoll, Clock::now() + std::chrono::milliseconds(100));
    values_.waitNewer(snapshot.version, deadline);
  }
}

// The mutex keeps state, time and reason consistent with each other; the counters are atomic and
// may move on meanwhile.
std::string RemoteIo::status() const {
  std::lock_guard lock(mutex_);
  const std::string state = up_ ? "up for " + seconds(Clock::now() - since_)
                                : "down for " + seconds(Clock::now() - since_) + " (" + lastError_ + "), reconnecting" +
                                      (inputsSafe_ ? "; inputs at their safe values" : "");
  return name() + ": " + state + "; writes " + std::to_string(writes_.load()) + ", reads " +
         std::to_string(reads_.load()) + ", outages " + std::to_string(outages_.load());
}

RemoteIoLink RemoteIo::link() const {
  std::lock_guard lock(mutex_);
  // lastError_ keeps its text after a reconnect, so it is left out while the link is up.
  return RemoteIoLink{formatEndpoint(settings_.host, settings_.port), up_, sinceWall_, up_ ? std::string() : lastError_,
                      inputsSafe_, outages_.load()};
}

}  // namespace host::modbus
