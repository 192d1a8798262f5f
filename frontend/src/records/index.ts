// The records layer every view shares: the kinds and items of records, the reviewed write that
// settles unconfirmed AI changes first, cancellation, undo, and the favourite, pin, archive, group,
// copy and delete operations. Features import these from here, never from each other.
export * from "./reference";
export * from "./feedback";
export * from "./reads";
export * from "./reviewedWrite";
export * from "./marks";
export * from "./groupChanges";
export * from "./copy";
export * from "./delete";
export * from "./pins";
export * from "./groups";
export * from "./related";
export * from "./images";
export * from "./sourceApplications";
export * from "./recordCommands";
export * from "./deleteGuards";
export * from "./annotationRequests";
export * from "./annotatedImages";
export * from "./texts";
export * from "./recordTime";
export * from "./historyGate";
export * from "./syncedChange";
