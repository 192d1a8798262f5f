// Device transfer is reached through the view registry (the workspace and the transfer
// dialog); other features ask for transfers by the window events of feedback/transferRequests.
export {};
