/*
 * Holds the fixed failure texts of box work as inline constexpr string views, so each text has one
 * definition shared by every file that includes this header.
 */
#pragma once
// What the person reads when box work fails.
#include <string_view>

namespace vorn::box_text {

inline constexpr std::string_view kNoSuchProject = "no such project";
inline constexpr std::string_view kAddressWrong = "The project’s address didn’t look right, so the app didn’t use it.";
// box_preview_open returns this when there is no opener or opening the sign-in address fails.
inline constexpr std::string_view kBrowserFailed = "The browser couldn’t be opened";
inline constexpr std::string_view kNotAllowed = "The app can’t ask the project that.";
inline constexpr std::string_view kFileUnreadable = "That file couldn’t be read.";
inline constexpr std::string_view kFileTooLarge = "That file is larger than 100 MB.";
inline constexpr std::string_view kTooSlow = "The project took too long to answer. Try again in a moment.";
inline constexpr std::string_view kNoAnswer = "The project didn’t answer. Check your connection and try again.";
inline constexpr std::string_view kTooLarge = "That’s too large to show here.";
inline constexpr std::string_view kCutOff = "The project’s answer was cut off. Try again.";
inline constexpr std::string_view kExpired = "The connection to the project expired. Open the project again.";
inline constexpr std::string_view kTerminalFailed = "The project’s terminal didn’t start. Try again.";
inline constexpr std::string_view kPasteTooLarge = "That’s too much to paste into the terminal at once.";
// Closed and busy are separate texts: one tells the person the terminal has ended, the other asks
// for a retry.
inline constexpr std::string_view kTerminalClosed = "The terminal has closed.";
inline constexpr std::string_view kTerminalBusy = "The terminal is busy. Try again in a moment.";

}  // namespace vorn::box_text
