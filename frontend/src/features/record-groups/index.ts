// What other features may use of record groups; everything else in the folder is its own.
// Pins and the content group commands are the records layer's (src/records/), the group stores and
// rules are grouping/'s.
export { AddToGroupPicker } from "./AddToGroupPicker";
export { runGroupChange, useGroupCommands } from "./GroupCommands";
export { GroupDraftBar } from "./GroupDraftBar";
export { PinnedStrip, scrollRail } from "./PinnedStrip";
