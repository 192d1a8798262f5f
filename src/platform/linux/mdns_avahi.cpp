// The mDNS responder on Avahi's embeddable core (no daemon, no D-Bus), run on its own
// threaded poll. Avahi's own address records are off: with them a second stack on the
// host collides on the reverse PTR of the shared address and is never announced. So the
// host's A records are ours, re-read from getifaddrs at every interface check and
// published without reverse entries.
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/lookup.h>
#include <avahi-core/publish.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/linux/mdns_verify.h"
#include "platform/mdns.h"

namespace tessmark::platform {
namespace {

// Avahi's log hook is process-wide: it goes to the most recent responder's sink.
std::mutex g_log_mutex;
// Set in start() and called from avahi_log, both under g_log_mutex. An empty function drops the
// messages.
std::function<void(const std::string&)> g_log_sink;

void avahi_log(AvahiLogLevel level, const char* text) {
  std::lock_guard lock(g_log_mutex);
  // Lower levels are more severe, so errors, warnings and notices pass while info and debug are
  // dropped. The sink runs with g_log_mutex held and must not cause another Avahi log line on the
  // same thread.
  if (g_log_sink && level <= AVAHI_LOG_NOTICE) g_log_sink(std::string("mdns: ") + text);
}

// Ordered by interface, then address, so the set keeps one address found on two interfaces as two
// entries, each published on its own interface.
struct InterfaceAddress {
  int ifindex = 0;
  std::uint32_t address = 0;  // network order
  auto operator<=>(const InterfaceAddress&) const = default;
};

// The IPv4 addresses worth announcing: up, multicast-capable, not loopback.
std::set<InterfaceAddress> read_interface_addresses() {
  std::set<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // Some interfaces have no address, and then ifa_addr is null.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    if (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK) || !(a->ifa_flags & IFF_MULTICAST)) continue;
    const unsigned index = ::if_nametoindex(a->ifa_name);
    // Index 0 means the interface name no longer resolves, for example because it went away after
    // the list was read.
    if (index == 0) continue;
    out.insert({static_cast<int>(index), reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr});
  }
  ::freeifaddrs(list);
  return out;
}

std::string dotted(std::uint32_t network_order) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{network_order};
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// The caller frees the list. No items give a null list, which Avahi takes as empty.
AvahiStringList* txt_list(const std::vector<std::string>& txt) {
  AvahiStringList* list = nullptr;
  // The list is kept last-first and written first-first: adding in order keeps the order.
  for (const auto& item : txt)
    list = avahi_string_list_add_arbitrary(list, reinterpret_cast<const std::uint8_t*>(item.data()), item.size());
  return list;
}

// Avahi's callbacks run on the poll thread with the poll lock held, and the public methods take
// that lock through Locked before touching Avahi objects. Results reach the caller through two
// queues under queue_mutex_, drained by the take methods. Code holding both locks takes the poll
// lock first; taking it while holding queue_mutex_ could deadlock. The verifier's thread calls
// on_verified, which uses only the state under queue_mutex_.
class AvahiResponder final : public MdnsResponder {
 public:
  explicit AvahiResponder(const MdnsOptions& options) : options_(options), host_fqdn_(options.host_label + ".local") {}
  ~AvahiResponder() override { shutdown(); }

  // Builds everything before the poll thread starts, so no lock is needed for these steps. On an
  // error the half-built parts stay in the members and shutdown(), called by the destructor, frees
  // them.
  std::expected<void, std::string> start() {
    {
      std::lock_guard lock(g_log_mutex);
      g_log_sink = options_.log;
    }
    avahi_set_log_function(avahi_log);
    poll_ = avahi_threaded_poll_new();
    if (!poll_) return std::unexpected("mdns: no poll");
    AvahiServerConfig config;
    avahi_server_config_init(&config);
    // Must come from Avahi's allocator, because avahi_server_config_free below releases it.
    config.host_name = avahi_strdup(options_.host_label.c_str());
    config.use_ipv4 = 1;
    config.use_ipv6 = 0;
    config.publish_aaaa_on_ipv4 = 0;
    config.publish_a_on_ipv6 = 0;
    config.publish_workstation = 0;
    config.publish_hinfo = 0;
    config.publish_domain = 0;
    config.enable_wide_area = 0;
    config.publish_addresses = 0;
    config.disallow_other_stacks = 0;
    int error = 0;
    // May call on_server before it returns, so the members that callback uses must be usable by
    // now.
    server_ = avahi_server_new(avahi_threaded_poll_get(poll_), &config, &AvahiResponder::on_server, this, &error);
    avahi_server_config_free(&config);
    if (!server_) return std::unexpected(std::string("mdns: ") + avahi_strerror(error));
    const AvahiPoll* api = avahi_threaded_poll_get(poll_);
    timeval tv;
    // A delay of 0 makes the first interface check due as soon as the poll thread runs. Until then
    // addresses_ is empty and no A records can be published.
    avahi_elapse_time(&tv, 0, 0);
    check_timer_ = api->timeout_new(api, &tv, &AvahiResponder::on_interface_check, this);
    auto verifier = MdnsVerifier::open([this](const std::string& name, bool answered) { on_verified(name, answered); });
    if (!verifier) return std::unexpected(verifier.error());
    // Set before the poll thread starts, since on_interface_check and on_resolve use verifier_ on
    // that thread.
    verifier_ = std::move(*verifier);
    if (avahi_threaded_poll_start(poll_) < 0) return std::unexpected("mdns: poll thread");
    // Tells shutdown() that there is a running thread to lock and stop.
    started_ = true;
    return {};
  }

  // Drops the old browser with its resolvers and starts afresh. names_, silent_ and held_ are
  // kept, so an instance that stopped answering is still held back in the new browse.
  std::expected<void, std::string> restart_browse(const std::string& type) override {
    Locked lock(poll_);
    drop_browse_locked();
    {
      std::lock_guard q(queue_mutex_);
      // Events of the old browse must not reach a caller waiting for the new one. The poll lock is
      // held, so no browse callback can add one in between.
      browse_events_.clear();
    }
    browse_type_ = type;
    browser_ = avahi_s_service_browser_new(server_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, type.c_str(), nullptr,
                                           static_cast<AvahiLookupFlags>(0), &AvahiResponder::on_browse, this);
    if (!browser_) return std::unexpected(std::string("mdns: browse: ") + avahi_strerror(avahi_server_errno(server_)));
    return {};
  }

  // Hands out the oldest events first, at most the given number; the rest stay queued for the next
  // call.
  std::vector<MdnsBrowseEvent> take_browse_events(std::size_t most) override {
    std::lock_guard q(queue_mutex_);
    std::vector<MdnsBrowseEvent> out;
    while (!browse_events_.empty() && out.size() < most) {
      out.push_back(std::move(browse_events_.front()));
      browse_events_.pop_front();
    }
    return out;
  }

  std::vector<MdnsMonitorEvent> take_monitor_events(std::size_t most) override {
    std::lock_guard q(queue_mutex_);
    std::vector<MdnsMonitorEvent> out;
    while (!monitor_events_.empty() && out.size() < most) {
      out.push_back(std::move(monitor_events_.front()));
      monitor_events_.pop_front();
    }
    return out;
  }

  // Remembers the service even when it cannot be published yet. on_server publishes service_ each
  // time the server reaches the running state.
  std::expected<void, std::string> register_service(const MdnsService& service) override {
    Locked lock(poll_);
    // Compared before service_ is overwritten. Only the TXT data may differ for an update in
    // place.
    const bool same_name = service_ && service.instance == service_->instance && service.type == service_->type &&
                           service.port == service_->port;
    service_ = service;
    if (avahi_server_get_state(server_) != AVAHI_SERVER_RUNNING) return {};  // published once running
    // Updating the TXT record keeps the service announced, where a full publish would reset the
    // group first. An empty group has no record to update, so it takes the full path.
    if (same_name && service_group_ && !avahi_s_entry_group_is_empty(service_group_)) {
      AvahiStringList* txt = txt_list(service.txt);
      const int r = avahi_server_update_service_txt_strlst(server_, service_group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                                           static_cast<AvahiPublishFlags>(0), service.instance.c_str(),
                                                           service.type.c_str(), nullptr, txt);
      avahi_string_list_free(txt);
      if (r < 0) return std::unexpected(std::string("mdns: update: ") + avahi_strerror(r));
      return {};
    }
    return publish_service_locked();
  }

  void verify(const std::string& full_name, std::chrono::milliseconds timeout) override {
    std::string question;
    {
      std::lock_guard q(queue_mutex_);
      auto it = names_.find(full_name);
      // Only names seen by on_browse can be asked about; for others the call does nothing and no
      // event follows.
      if (it == names_.end()) return;
      question = it->second;
    }
    // The outcome comes later through on_verified, as a removal event or as the release of a held
    // one.
    if (verifier_) verifier_->ask(full_name, question, timeout);
  }

  // A second call finds poll_ null and returns, so the destructor may follow an explicit shutdown.
  // restart_browse and register_service must not be called afterwards, as they lock poll_. Nor may
  // this run on the poll thread, which it stops and waits for.
  void shutdown() override {
    if (!poll_) return;
    if (started_) {
      {
        Locked lock(poll_);
        drop_browse_locked();
        // Freeing the groups sends their goodbyes from the poll thread.
        if (service_group_) avahi_s_entry_group_free(service_group_);
        if (address_group_) avahi_s_entry_group_free(address_group_);
        service_group_ = address_group_ = nullptr;
      }
      // Gives the poll thread time to send the goodbyes. The lock must be released by now, or that
      // thread could not run.
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      avahi_threaded_poll_stop(poll_);
    }
    // Reset only after the poll thread has stopped, because its callbacks use verifier_.
    verifier_.reset();
    // The timer and the server hang on the poll, so both go before the poll itself is freed.
    if (check_timer_) avahi_threaded_poll_get(poll_)->timeout_free(check_timer_);
    if (server_) avahi_server_free(server_);
    avahi_threaded_poll_free(poll_);
    poll_ = nullptr;
    server_ = nullptr;
    check_timer_ = nullptr;
    started_ = false;
  }

 private:
  // Holds the poll lock for a scope. Not for use in Avahi callbacks: they run on the poll thread,
  // which already has the lock.
  struct Locked {
    explicit Locked(AvahiThreadedPoll* p) : p_(p) { avahi_threaded_poll_lock(p_); }
    ~Locked() { avahi_threaded_poll_unlock(p_); }
    AvahiThreadedPoll* p_;
  };
  // One per interface and instance. ipv4 is empty until the resolver has found an address.
  struct Resolved {
    AvahiSServiceResolver* resolver = nullptr;
    std::optional<std::string> ipv4;
  };

  void push_monitor(MdnsMonitorEvent::Kind kind, std::string detail = {}) {
    std::lock_guard q(queue_mutex_);
    // When nobody drains the queue, new events are dropped past 1024 and the oldest are kept.
    if (monitor_events_.size() < 1024) monitor_events_.push_back({kind, std::move(detail)});
  }
  void push_browse(MdnsBrowseEvent event) {
    std::lock_guard q(queue_mutex_);
    if (browse_events_.size() < 4096) browse_events_.push_back(std::move(event));
  }

  // The caller holds the poll lock, unless the poll thread is not running. Resolvers are freed
  // first, so no on_resolve call comes for a forgotten entry.
  void drop_browse_locked() {
    for (auto& [key, r] : resolvers_)
      if (r.resolver) avahi_s_service_resolver_free(r.resolver);
    resolvers_.clear();
    if (browser_) avahi_s_service_browser_free(browser_);
    browser_ = nullptr;
  }

  std::expected<void, std::string> publish_service_locked() {
    if (!service_) return {};
    // The group is made once and reused; later calls reset it and fill it again.
    if (!service_group_) service_group_ = avahi_s_entry_group_new(server_, &AvahiResponder::on_group, this);
    if (!service_group_) return std::unexpected("mdns: group");
    avahi_s_entry_group_reset(service_group_);
    AvahiStringList* txt = txt_list(service_->txt);
    // The null domain stands for the server's default. The SRV record points at host_fqdn_, the
    // name under which publish_addresses_locked puts the A records.
    int r = avahi_server_add_service_strlst(server_, service_group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                            static_cast<AvahiPublishFlags>(0), service_->instance.c_str(),
                                            service_->type.c_str(), nullptr, host_fqdn_.c_str(), service_->port, txt);
    avahi_string_list_free(txt);
    // Commits only if adding worked, so r keeps the first error for the message below.
    if (r >= 0) r = avahi_s_entry_group_commit(service_group_);
    if (r < 0) return std::unexpected(std::string("mdns: service: ") + avahi_strerror(r));
    return {};
  }

  // Replaces the whole set of A records each time, so an address that went away is withdrawn by
  // the reset.
  void publish_addresses_locked() {
    if (!address_group_) address_group_ = avahi_s_entry_group_new(server_, &AvahiResponder::on_group, this);
    if (!address_group_) return;
    avahi_s_entry_group_reset(address_group_);
    for (const auto& a : addresses_) {
      AvahiAddress address{};
      address.proto = AVAHI_PROTO_INET;
      address.data.ipv4.address = a.address;
      // Each address is published only on its own interface, so a network is not told an address
      // belonging to another one.
      avahi_server_add_address(server_, address_group_, a.ifindex, AVAHI_PROTO_INET, AVAHI_PUBLISH_NO_REVERSE,
                               host_fqdn_.c_str(), &address);
    }
    // With no addresses there is nothing to announce, and the group waits empty for the next
    // change.
    if (!avahi_s_entry_group_is_empty(address_group_)) avahi_s_entry_group_commit(address_group_);
  }

  // Poll thread. Differences between two reads are the monitor's address events.
  static void on_interface_check(AvahiTimeout* t, void* self_ptr) {
    auto* self = static_cast<AvahiResponder*>(self_ptr);
    auto now = read_interface_addresses();
    // Both sets are compared before addresses_ is replaced. With {A, B} before and {B, C} now, C
    // is reported as added, A as removed, and B not at all.
    if (now != self->addresses_) {
      for (const auto& a : now)
        if (!self->addresses_.contains(a)) self->push_monitor(MdnsMonitorEvent::Kind::kAddressAdded, dotted(a.address));
      for (const auto& a : self->addresses_)
        if (!now.contains(a)) self->push_monitor(MdnsMonitorEvent::Kind::kAddressRemoved, dotted(a.address));
      self->addresses_ = std::move(now);
      // If the server is not running yet, on_server publishes addresses_ when it gets there.
      if (avahi_server_get_state(self->server_) == AVAHI_SERVER_RUNNING) self->publish_addresses_locked();
    }
    std::vector<std::uint32_t> locals;
    for (const auto& a : self->addresses_) locals.push_back(a.address);
    // Passed on at every check, not just after a change.
    if (self->verifier_) self->verifier_->set_interfaces(locals);
    timeval tv;
    avahi_elapse_time(&tv, static_cast<unsigned>(self->options_.interface_check.count()), 0);
    // Avahi timers fire once, so without this the checks would stop after the first.
    avahi_threaded_poll_get(self->poll_)->timeout_update(t, &tv);
  }

  static void on_server(AvahiServer* server, AvahiServerState state, void* self_ptr) {
    auto* self = static_cast<AvahiResponder*>(self_ptr);
    // The publish methods below use server_, which start() has not assigned yet at that point.
    if (!self->server_) self->server_ = server;  // the first call comes from inside avahi_server_new
    switch (state) {
      case AVAHI_SERVER_RUNNING:
        self->publish_addresses_locked();
        // A callback has no caller to return an error to, so it goes to the monitor queue.
        if (auto r = self->publish_service_locked(); !r) self->push_monitor(MdnsMonitorEvent::Kind::kError, r.error());
        break;
      case AVAHI_SERVER_COLLISION:
        // Only reported; no new host name is chosen here.
        self->push_monitor(MdnsMonitorEvent::Kind::kNameChange, "host name collision");
        break;
      case AVAHI_SERVER_FAILURE:
        self->push_monitor(MdnsMonitorEvent::Kind::kError, avahi_strerror(avahi_server_errno(server)));
        break;
      default:
        break;
    }
  }

  static void on_group(AvahiServer*, AvahiSEntryGroup* group, AvahiEntryGroupState state, void* self_ptr) {
    auto* self = static_cast<AvahiResponder*>(self_ptr);
    // Only the service group counts as announced. Collisions and failures are reported for the
    // address group as well.
    if (state == AVAHI_ENTRY_GROUP_ESTABLISHED && group == self->service_group_)
      self->push_monitor(MdnsMonitorEvent::Kind::kAnnounced);
    else if (state == AVAHI_ENTRY_GROUP_COLLISION || state == AVAHI_ENTRY_GROUP_FAILURE)
      self->push_monitor(MdnsMonitorEvent::Kind::kError, "record collision");
  }

  // "Desk", "_http._tcp" and "local" give "Desk._http._tcp.local.". This string is the key of
  // names_, silent_ and held_, so each callback must build it here.
  static std::string full_name_of(const char* name, const char* type, const char* domain) {
    return std::string(name) + "." + type + "." + domain + ".";
  }

  static void on_browse(AvahiSServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                        AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                        AvahiLookupResultFlags, void* self_ptr) {
    auto* self = static_cast<AvahiResponder*>(self_ptr);
    // Events about the browse as a whole, such as the end of the cached answers, carry no name.
    if (!name || !type || !domain) return;
    const std::string full = full_name_of(name, type, domain);
    // The same instance is announced separately on each interface, so each interface gets its own
    // resolver.
    const auto key = std::make_pair(static_cast<int>(interface), full);
    if (event == AVAHI_BROWSER_NEW) {
      if (self->resolvers_.contains(key)) return;
      auto* r = avahi_s_service_resolver_new(self->server_, interface, protocol, name, type, domain, AVAHI_PROTO_INET,
                                             static_cast<AvahiLookupFlags>(0), &AvahiResponder::on_resolve, self);
      // The resolver is kept after its first answer, so later changes of address, port or TXT call
      // on_resolve again.
      if (r) self->resolvers_[key].resolver = r;
      std::lock_guard q(self->queue_mutex_);
      // An instance name may itself contain dots, so the parts are joined with a separator that
      // lets the question be split again. The entry stays after a removal.
      self->names_[full] = std::string(name) + "\x1f" + type + "\x1f" + domain;
    } else if (event == AVAHI_BROWSER_REMOVE) {
      if (auto it = self->resolvers_.find(key); it != self->resolvers_.end()) {
        if (it->second.resolver) avahi_s_service_resolver_free(it->second.resolver);
        self->resolvers_.erase(it);
      }
      // An instance seen on two interfaces is reported as removed only when the last one loses it.
      bool any_left = false;
      for (const auto& [k, v] : self->resolvers_) any_left = any_left || k.second == full;
      if (!any_left) {
        MdnsBrowseEvent removed;
        removed.kind = MdnsBrowseEvent::Kind::kRemoved;
        removed.full_name = full;
        self->push_browse(std::move(removed));
      }
    }
  }

  static void on_resolve(AvahiSServiceResolver*, AvahiIfIndex interface, AvahiProtocol, AvahiResolverEvent event,
                         const char* name, const char* type, const char* domain, const char*,
                         const AvahiAddress* address, std::uint16_t port, AvahiStringList* txt,
                         AvahiLookupResultFlags, void* self_ptr) {
    auto* self = static_cast<AvahiResponder*>(self_ptr);
    if (event != AVAHI_RESOLVER_FOUND || !name || !type || !domain) return;
    const std::string full = full_name_of(name, type, domain);
    auto it = self->resolvers_.find({static_cast<int>(interface), full});
    if (it == self->resolvers_.end()) return;
    // Cleared first, so an answer without an IPv4 address does not leave the old one standing.
    it->second.ipv4.reset();
    if (address && address->proto == AVAHI_PROTO_INET) it->second.ipv4 = dotted(address->data.ipv4.address);
    MdnsBrowseEvent resolved;
    resolved.full_name = full;
    resolved.port = port;
    for (const auto& [k, v] : self->resolvers_)
      if (k.second == full && v.ipv4 &&
          std::find(resolved.ipv4.begin(), resolved.ipv4.end(), *v.ipv4) == resolved.ipv4.end())
        resolved.ipv4.push_back(*v.ipv4);
    for (AvahiStringList* s = txt; s; s = avahi_string_list_get_next(s))
      resolved.txt.emplace_back(reinterpret_cast<const char*>(avahi_string_list_get_text(s)),
                                avahi_string_list_get_size(s));
    std::reverse(resolved.txt.begin(), resolved.txt.end());  // avahi keeps the list last-first
    {
      std::lock_guard q(self->queue_mutex_);
      // An instance that stopped answering is passed on again only once it answers: the
      // browse restarts are served from the cache for minutes after a device died.
      if (self->silent_.contains(full)) {
        // A newer answer replaces the one held before, so only the latest is passed on once the
        // device replies.
        self->held_[full] = std::move(resolved);
        if (self->verifier_) self->verifier_->ask(full, self->names_[full], std::chrono::milliseconds(2'000));
        return;
      }
    }
    self->push_browse(std::move(resolved));
  }

  // Verifier thread.
  void on_verified(const std::string& full_name, bool answered) {
    std::lock_guard q(queue_mutex_);
    if (answered) {
      silent_.erase(full_name);
      // For a name that was not held back, a good answer leads to no event, since the caller
      // already knows the instance.
      if (auto it = held_.find(full_name); it != held_.end()) {
        if (browse_events_.size() < 4096) browse_events_.push_back(std::move(it->second));
        held_.erase(it);
      }
      return;
    }
    // From now on on_resolve holds this name's results back until a check is answered.
    silent_.insert(full_name);
    // The held answer came from before the failed check and must not be released later.
    held_.erase(full_name);
    MdnsBrowseEvent removed;
    removed.kind = MdnsBrowseEvent::Kind::kRemoved;
    removed.full_name = full_name;
    if (browse_events_.size() < 4096) browse_events_.push_back(std::move(removed));
  }

  MdnsOptions options_;
  std::string host_fqdn_;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiServer* server_ = nullptr;
  AvahiTimeout* check_timer_ = nullptr;
  bool started_ = false;
  // Poll-thread state (touched under the poll lock).
  std::set<InterfaceAddress> addresses_;
  AvahiSEntryGroup* address_group_ = nullptr;
  AvahiSEntryGroup* service_group_ = nullptr;
  // The service last asked for, empty until register_service is called. It is kept so that
  // on_server can publish it again.
  std::optional<MdnsService> service_;
  AvahiSServiceBrowser* browser_ = nullptr;
  std::string browse_type_;
  std::map<std::pair<int, std::string>, Resolved> resolvers_;
  // Queues and verification state, under queue_mutex_.
  std::mutex queue_mutex_;
  std::deque<MdnsBrowseEvent> browse_events_;
  std::deque<MdnsMonitorEvent> monitor_events_;
  std::map<std::string, std::string> names_;  // full name -> "instance\x1ftype\x1fdomain"
  // Full names whose last check went unanswered.
  std::set<std::string> silent_;
  // The latest resolved event of each silent name, waiting for on_verified.
  std::map<std::string, MdnsBrowseEvent> held_;
  std::unique_ptr<MdnsVerifier> verifier_;
};

}  // namespace

// If start() fails, the responder is destroyed on return and its destructor frees what had been
// built.
std::expected<std::unique_ptr<MdnsResponder>, std::string> make_mdns_responder(const MdnsOptions& options) {
  auto responder = std::make_unique<AvahiResponder>(options);
  if (auto started = responder->start(); !started) return std::unexpected(started.error());
  return responder;
}

}  // namespace tessmark::platform
