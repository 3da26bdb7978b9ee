// Every view of the front end, in sidebar order: one import line and one
// list entry each.
import home from "./home.js";
import conversation from "./conversation.js";
import files from "./files.js";
import preview from "./preview.js";
import publish from "./publish.js";
import portal from "./portal.js";
import portalApi from "./portal_api.js";
import assistant from "./assistant.js";
import browserLive from "./browser_live.js";
import boxes from "./boxes.js";
import account from "./account.js";
import options from "./options.js";
import access from "./access.js";
import appState from "./app-state.js";
import events from "./events.js";

export const views = [
  home,
  conversation,
  files,
  preview,
  publish,
  portal,
  assistant,
  browserLive,
  boxes,
  account,
  options,
  access,
  portalApi,
  appState,
  events,
];
