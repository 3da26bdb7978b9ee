#include "update/updater.hpp"

#include <mutex>

#include "core/text.hpp"
#include "net/http_client.hpp"
#include "update/download.hpp"
#include "update/release_version.hpp"
#include "update/user_install.hpp"

namespace vorn {

bool update_key_present(std::string_view pubkey) { return !trim_unicode(pubkey).empty(); }

std::shared_ptr<const UpdaterRegistration> configured_updater(const UpdaterSlot* slot) {
  auto registration = slot ? slot->get() : nullptr;
  if (!registration || !update_key_present(registration->settings.pubkey)) return nullptr;
  return registration;
}

Result<Updater> Updater::build(std::shared_ptr<const UpdaterRegistration> registration) {
  if (!registration || !update_key_present(registration->settings.pubkey))
    return std::unexpected(std::string(kUpdatesNotSetUpText));
  auto key = parse_minisign_public_key(registration->settings.pubkey);
  if (!key) return std::unexpected(key.error());
  if (registration->settings.endpoint.empty()) return std::unexpected(std::string("no update address is set"));
  return Updater(std::move(registration), *key, http_client());
}

Result<std::optional<UpdateOffer>> Updater::check() const {
  HttpRequest request;
  request.url = registration_->settings.endpoint;
  request.header("Accept", "application/json");
  auto answer = client_->send(request);
  if (!answer) return std::unexpected("the update server couldn't be reached: " + answer.error().detail);
  if (answer->status < 200 || answer->status > 299)
    return std::unexpected("the update manifest request failed with status: " + std::to_string(answer->status));
  auto offer = read_update_manifest(answer->body, registration_->platform);
  if (!offer) return std::unexpected(offer.error());
  if (!*offer) return std::optional<UpdateOffer>();

  auto running = parse_release_version(registration_->running_version);
  if (!running) return std::unexpected(running.error());
  auto offered = parse_release_version((*offer)->version);  // checked by the manifest reader
  if (!offered || *offered <= *running) return std::optional<UpdateOffer>();
  return offer;
}

Result<void> Updater::install(const UpdateOffer& offer) const {
  auto install = find_user_install(registration_->running_program);
  if (!install) return std::unexpected(std::string(kNotAUserInstallText));
  auto signature = parse_minisign_signature(offer.signature);
  if (!signature) return std::unexpected(signature.error());

  auto staging = StagingFolder::create(*install);
  if (!staging) return std::unexpected(staging.error());
  const auto package = staging->path() / "package.tar.gz";
  if (auto downloaded = download_to_file(*client_, offer.url, package, offer.size); !downloaded)
    return std::unexpected(downloaded.error());
  if (auto verified = verify_minisign_file(key_, *signature, package); !verified)
    return std::unexpected(verified.error());

  // One install at a time in the process: the first one to get here hands over and never returns.
  static std::mutex installing;
  std::lock_guard lock(installing);
  auto program = unpack_release(*install, *staging, package, offer.version);
  if (!program) return std::unexpected(program.error());
  if (auto switched = switch_current_version(*install, offer.version); !switched)
    return std::unexpected(switched.error());
  if (!registration_->hand_over) return std::unexpected(std::string("nothing can start the new version here"));
  if (auto handed = registration_->hand_over(*program); !handed) {
    // The running version stays the current one.
    const std::string running_folder = registration_->running_program.parent_path().parent_path().filename();
    (void)switch_current_version(*install, running_folder);
    return std::unexpected(handed.error());
  }
  return {};
}

}  // namespace vorn
