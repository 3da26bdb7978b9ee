#pragma once
// The origins the shell serves from. Policy texts, the navigation policy and
// the live-page frame must all name these exact values.
#include <string_view>

namespace vorn {

// The app's own pages: our custom scheme with the host "localhost".
inline constexpr std::string_view kAppScheme = "vornapp";
inline constexpr std::string_view kAppHost = "localhost";
inline constexpr std::string_view kAppOrigin = "vornapp://localhost";

// The live-page frame.
inline constexpr std::string_view kLivePageScheme = "vornpage";
inline constexpr std::string_view kLivePageOrigin = "vornpage://localhost";
inline constexpr std::string_view kLivePageHttpHost = "vornpage.localhost";

// The command channel: the script message handler and the script world that
// alone can reach it.
inline constexpr std::string_view kChannelName = "vornipc";
inline constexpr std::string_view kBridgeWorld = "vorn-bridge";

// The deep-link scheme.
inline constexpr std::string_view kDeepLinkScheme = "vorn";

}  // namespace vorn
