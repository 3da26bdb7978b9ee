#pragma once
// The updater: what setup registers when the build carries an update key,
// and the steps the update commands take with it.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "update/manifest.hpp"
#include "update/minisign.hpp"

namespace vorn {

class HttpClient;

inline constexpr std::string_view kUpdatesNotSetUpText = "updates aren't set up in this build";

struct UpdaterSettings {
  std::string endpoint;  // the manifest's address
  std::string pubkey;    // minisign public key, base64 text
};

// What setup registers: the settings and what the updater needs of the running program.
struct UpdaterRegistration {
  UpdaterSettings settings;
  std::string running_version;
  std::filesystem::path running_program;  // the executable's real path
  std::string platform = update_platform_key();
  // Ends this program through its exit path and starts `program` once this
  // one's single-instance lock is free. Gives an error, and the program goes
  // on, only when `program` can't be started; otherwise it does not return
  // (a stand-in in tests does).
  std::function<Result<void>(const std::filesystem::path& program)> hand_over;
};

// The one place the registration lives; empty in a build without a key.
class UpdaterSlot {
 public:
  void set(UpdaterRegistration registration) {
    registration_.store(std::make_shared<const UpdaterRegistration>(std::move(registration)));
  }
  std::shared_ptr<const UpdaterRegistration> get() const { return registration_.load(); }

 private:
  std::atomic<std::shared_ptr<const UpdaterRegistration>> registration_;
};

// Whether a build's key is a key at all: a text not blank after trimming.
bool update_key_present(std::string_view pubkey);

// The registration when there is one with a key (`updater_configured`), else null.
std::shared_ptr<const UpdaterRegistration> configured_updater(const UpdaterSlot* slot);

// Built afresh for each command; keeps nothing between calls.
class Updater {
 public:
  static Result<Updater> build(std::shared_ptr<const UpdaterRegistration> registration);

  // The release the manifest offers for this platform when it is newer than the running one.
  Result<std::optional<UpdateOffer>> check() const;

  // Downloads the offer beside the installed versions, checks its signature,
  // unpacks it into a folder of its own, makes it current and hands over to
  // it. Returns only when something failed (or a stand-in hand-over returned);
  // nothing of a package that fails its check is unpacked.
  Result<void> install(const UpdateOffer& offer) const;

 private:
  Updater(std::shared_ptr<const UpdaterRegistration> registration, MinisignKey key,
          std::shared_ptr<HttpClient> client)
      : registration_(std::move(registration)), key_(key), client_(std::move(client)) {}
  std::shared_ptr<const UpdaterRegistration> registration_;
  MinisignKey key_;
  std::shared_ptr<HttpClient> client_;
};

}  // namespace vorn
