/*
 * Decides whether an updater exists, then checks for and installs releases. build needs a
 * registration with a non-blank, parseable key and an endpoint. check streams the manifest under a
 * size cap and keeps only an offer newer than the running version. install checks the signature's
 * trusted comment before downloading, downloads into a staging folder, verifies the file, unpacks
 * it, switches "current" and hands over, pointing "current" back at the running version if the
 * hand-over can't happen.
 */
#include "update/updater.hpp"

#include <mutex>

#include "core/text.hpp"
#include "net/http_client.hpp"
#include "update/download.hpp"
#include "update/release_version.hpp"
#include "update/signed_release.hpp"
#include "update/user_install.hpp"

namespace vorn {

bool update_key_present(std::string_view pubkey) { return !trim_unicode(pubkey).empty(); }

// A null slot, an empty slot and a blank key all give null.
std::shared_ptr<const UpdaterRegistration> configured_updater(const UpdaterSlot* slot) {
  auto registration = slot ? slot->get() : nullptr;
  if (!registration || !update_key_present(registration->settings.pubkey)) return nullptr;
  return registration;
}

// Order of checks sets the message: a missing key gives the "not set up" text before a bad key or
// a missing endpoint is reported.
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
  std::optional<int> status;
  std::string body;
  bool too_long = false;
  // Returning false from a handler stops the stream: on_head does so for a non-2xx status, on_body
  // when the cap would be passed.
  auto answer = client_->stream(request, HttpStreamHandlers{
                                             .on_head =
                                                 [&](const HttpHead& head) {
                                                   status = head.status;
                                                   return head.status >= 200 && head.status <= 299;
                                                 },
                                             .on_body =
                                                 [&](std::string_view chunk) {
                                                   // Checked before appending, so body never exceeds
                                                   // kMaxUpdateManifestBytes; the next line sets the
                                                   // flag and returns false.
                                                   if (body.size() + chunk.size() > kMaxUpdateManifestBytes)
                                                     return !(too_long = true);
                                                   body.append(chunk);
                                                   return true;
                                                 },
                                         });
  // Status and size are judged before answer, so a bad status or an oversized body is reported in
  // place of whatever answer holds.
  if (status && (*status < 200 || *status > 299))
    return std::unexpected("the update manifest request failed with status: " + std::to_string(*status));
  if (too_long) return std::unexpected(std::string("the update manifest is larger than 64 KiB"));
  if (!answer) return std::unexpected("the update server couldn't be reached: " + answer.error().detail);
  auto offer = read_update_manifest(body, registration_->platform);
  if (!offer) return std::unexpected(offer.error());
  // No offer for this platform is an empty result, not an error.
  if (!*offer) return std::optional<UpdateOffer>();

  auto running = parse_release_version(registration_->running_version);
  if (!running) return std::unexpected(running.error());
  auto offered = parse_release_version((*offer)->version);  // checked by the manifest reader
  // Running 1.2.0 and offered 1.2.0-beta.1 gives no offer; running 1.2.0-beta.2 and offered 1.2.0
  // gives one.
  if (!offered || *offered <= *running) return std::optional<UpdateOffer>();
  return offer;
}

Result<void> Updater::install(const UpdateOffer& offer) const {
  auto install = find_user_install(registration_->running_program);
  // Only a per-user install can update itself; anything else gets the fixed explanation.
  if (!install) return std::unexpected(std::string(kNotAUserInstallText));
  auto signature = parse_minisign_signature(offer.signature);
  if (!signature) return std::unexpected(signature.error());
  // What the package is signed as is known before a byte of it is fetched.
  if (auto signed_comment = verify_minisign_comment(key_, *signature); !signed_comment)
    return std::unexpected(signed_comment.error());
  if (auto names = check_signed_release(signature->trusted_comment, offer.version, registration_->platform); !names)
    return std::unexpected(names.error());
  if (offer.size > kMaxUpdatePackageBytes)  // the manifest reader refuses it already
    return std::unexpected(std::string("the update is larger than 512 MiB"));

  // The staging folder is removed by its destructor on every early return, so a failed download or
  // check leaves nothing behind.
  auto staging = StagingFolder::create(*install);
  if (!staging) return std::unexpected(staging.error());
  const auto package = staging->path() / "package.tar.gz";
  if (auto downloaded = download_to_file(*client_, offer.url, package, offer.size); !downloaded)
    return std::unexpected(downloaded.error());
  // Verified before unpacking, so unchecked bytes never reach tar.
  if (auto verified = verify_minisign_file(key_, *signature, package); !verified)
    return std::unexpected(verified.error());

  // One install at a time in the process: the first one to get here hands over and never returns.
  static std::mutex installing;
  // A second concurrent install waits here and goes on only if the first one's hand-over came
  // back.
  std::lock_guard lock(installing);
  auto program = unpack_release(*install, *staging, package, offer.version);
  if (!program) return std::unexpected(program.error());
  if (auto switched = switch_current_version(*install, offer.version); !switched)
    return std::unexpected(switched.error());
  // A good hand-over never comes back here: nothing of the download may be left for it.
  staging->remove();
  // The running program is <root>/versions/<version>/bin/<program>, so two parents up gives the
  // running version's folder name.
  const std::string running_folder = registration_->running_program.parent_path().parent_path().filename();
  // Restores "current" to the running version and removes the new folder, except when the offer
  // has the running folder's own name, which would delete the running copy.
  auto back_to_running = [&] {
    (void)switch_current_version(*install, running_folder);
    std::error_code ignored;
    if (offer.version != running_folder) std::filesystem::remove_all(install->version_folder(offer.version), ignored);
  };
  if (!registration_->hand_over) {
    back_to_running();
    return std::unexpected(std::string("nothing can start the new version here"));
  }
  // A failed hand-over means the new version never started, so the rollback runs before the error
  // is returned.
  if (auto handed = registration_->hand_over(*program); !handed) {
    // The new version never started: the running one stays current.
    back_to_running();
    return std::unexpected(handed.error());
  }
  return {};
}

}  // namespace vorn
