// The text a LAN sync error shows: a SYNC_ code (after any "数据格式错误：" prefixes) maps to
// its message; anything else shows a sentence that says what to do (what came stays for a
// details line), an empty one the network hint.
import type { MessageKey } from "../../i18n/generated/messageKeys";

const groups: Record<string, string[]> = {
  network: ["SYNC_TIMEOUT", "SYNC_CONNECT_FAILED", "SYNC_NETWORK_ERROR", "SYNC_IO_FAILED", "SYNC_PEER_UNREACHABLE", "SYNC_CONNECTION_CLOSED", "SYNC_TRUNCATED_FRAME"],
  data: ["SYNC_PAIR_INVALID_OFFER", "SYNC_INVALID_DATA", "SYNC_INVALID_MESSAGE", "SYNC_INVALID_RESPONSE", "SYNC_INVALID_PEER", "SYNC_INVALID_SEQUENCE", "SYNC_REQUEST_MISMATCH", "SYNC_INVALID_REQUEST"],
  state: ["SYNC_STATE_UNAVAILABLE", "SYNC_TASK_FAILED", "SYNC_WORKER_FAILED", "SYNC_RANDOM_FAILED"],
  storage: ["SYNC_STORAGE_CHANGED", "SYNC_STORAGE_UNAVAILABLE", "SYNC_LOCAL_DATA_ERROR"],
  auth: ["SYNC_AUTH_FAILED", "SYNC_CRYPTO_FAILED"],
  address: ["SYNC_INVALID_ADDRESS", "SYNC_ADDRESS_NOT_LOCAL"],
  discovery: ["SYNC_DISCOVERY_FAILED", "SYNC_DISCOVERY_LISTEN_FAILED"],
  expired: ["SYNC_SESSION_EXPIRED", "SYNC_STOPPED"],
  queue_full: ["SYNC_QUEUE_FULL", "SYNC_TOO_MANY_CHANGES"],
  record: ["SYNC_INVALID_RECORD_ORIGIN", "SYNC_RECORD_OUTSIDE_SESSION"],
  transfer_target: ["SYNC_TRANSFER_INVALID_TARGET", "SYNC_TRANSFER_TARGET_LEFT"],
};

const single: Record<string, string> = {
  SYNC_SENDING_LOAD_FAILED: "sending_load",
  SYNC_LOCAL_SENDING_CHANGED: "sending_changed",
  SYNC_SENDING_SAVE_FAILED: "sending_save",
  SYNC_NETWORK_LOAD_FAILED: "network_load",
  SYNC_NETWORK_SAVE_FAILED: "network_save",
  SYNC_FILE_HASH_MISMATCH: "file_hash_mismatch",
  SYNC_FILE_INVALID_OFFSET: "file_invalid_offset",
  SYNC_FILE_CHANGED: "file_changed",
  SYNC_FILE_NOT_READY: "file_not_ready",
  SYNC_FILE_SPOOL_FULL: "file_spool_full",
  SYNC_STORAGE_FULL: "storage_full",
  SYNC_FILE_WRITE_FAILED: "file_write_failed",
  SYNC_FILE_NOT_REGULAR: "file_not_regular",
  SYNC_FILE_UNAVAILABLE: "file_unavailable",
  SYNC_FILE_TOO_LARGE: "file_too_large",
  SYNC_FILE_INVALID: "file_invalid",
  SYNC_TRANSFER_IMAGE_UNSUPPORTED: "transfer_image_unsupported",
  SYNC_TRANSFER_IMAGE_ANIMATED: "transfer_image_animated",
  SYNC_TRANSFER_IMAGE_INVALID: "transfer_image_invalid",
  SYNC_TRANSFER_RECORD_MISSING: "transfer_record",
  SYNC_TRANSFER_CHANGED: "transfer_changed",
  SYNC_TRANSFER_BUSY: "transfer_busy",
  SYNC_TRANSFER_CANCELLED: "transfer_cancelled",
  SYNC_TRANSFER_UNSUPPORTED: "transfer_unsupported",
  SYNC_UNKNOWN_ERROR: "unknown",
  SYNC_DEVICE_NAME_SAVE_FAILED: "name_save",
  SYNC_TRUST_LOAD_FAILED: "trust_load",
  SYNC_TRUST_SAVE_FAILED: "trust_save",
  SYNC_RECOVERY_LOAD_FAILED: "recovery_load",
  SYNC_RECOVERY_NO_GROUP: "recovery_no_group",
  SYNC_RECOVERY_SAVE_FAILED: "recovery_save",
  SYNC_RECOVERY_INVALID: "recovery_invalid",
  SYNC_RECOVERY_UNREACHABLE: "recovery_unreachable",
  SYNC_RECOVERY_LIMIT: "recovery_limit",
  SYNC_AUTO_CONNECT_DISABLED: "auto_connect_disabled",
  SYNC_AUTO_CONNECT_UNTRUSTED: "auto_connect_untrusted",
  SYNC_DISCOVERY_DEVICE_ONLINE: "discovery_device_online",
  SYNC_PAIR_QUEUE_FULL: "pair_queue",
  SYNC_PAIR_ALREADY_PENDING: "pair_pending",
  SYNC_PAIR_EXPIRED: "pair_expired",
  SYNC_PAIR_OFFER_CHANGED: "pair_changed",
  SYNC_PAIR_ALREADY_ACCEPTED: "pair_accepted",
  SYNC_PAIR_FAILED: "pair_failed",
  SYNC_PAIR_HOST_REQUIRED: "pair_host",
  SYNC_PAIR_DEVICE_BUSY: "pair_busy",
  SYNC_INVALID_INVITATION: "invitation",
  SYNC_NO_LAN_ADDRESS: "no_address",
  SYNC_PROTOCOL_MISMATCH: "protocol",
  SYNC_INVITE_CONNECT_TIMEOUT: "invite_timeout",
  SYNC_INVITE_CONNECT_REFUSED: "invite_refused",
  SYNC_INVITE_CONNECT_FAILED: "invite_unreachable",
  SYNC_INVITE_HANDSHAKE_FAILED: "invite_handshake",
  SYNC_INVITE_CONFIRMATION_INTERRUPTED: "invite_confirmation",
  SYNC_INVITE_JOIN_FAILED: "invite_join",
  SYNC_JOIN_CONNECT_FAILED: "join_connect",
  SYNC_LISTEN_FAILED: "listen",
  SYNC_SESSION_LIMIT: "session_limit",
  SYNC_MESSAGE_TOO_LARGE: "too_large",
  SYNC_NOT_RUNNING: "not_running",
  SYNC_ALREADY_RUNNING: "already_running",
  SYNC_INVALID_DEVICE_NAME: "name",
  SYNC_INVALID_INTERVAL: "interval",
};

const suffixOf = new Map<string, string>(Object.entries(single));
for (const [suffix, codes] of Object.entries(groups)) for (const code of codes) suffixOf.set(code, suffix);

const prefix = "数据格式错误：";

/** The message key of an error text, or null when it names no known code. */
export function syncErrorKey(text: string): MessageKey | null {
  let rest = text;
  while (rest.startsWith(prefix)) rest = rest.slice(prefix.length);
  const match = /^(SYNC_[A-Z0-9_]+)(?=[: ]|$)/.exec(rest);
  const suffix = match ? suffixOf.get(match[1]) : undefined;
  return suffix ? (`lan_sync_error_${suffix}` as MessageKey) : null;
}

export function syncErrorText(t: (key: MessageKey, ...args: string[]) => string, error: unknown): string {
  const text = typeof error === "string" ? error : error instanceof Error ? error.message : String(error ?? "");
  if (!text.trim()) return t("lan_sync_error_fallback");
  const key = syncErrorKey(text);
  return key ? t(key) : t("lan_sync_error_unknown");
}

/** What came, for a details line under the sentence; null when there is nothing to add. */
export function syncErrorDetail(error: unknown): string | null {
  const text = typeof error === "string" ? error : error instanceof Error ? error.message : String(error ?? "");
  return text.trim() ? text.trim() : null;
}

/** The code an error begins with (after any format prefixes), or null. */
export function syncErrorCode(error: unknown): string | null {
  let rest = typeof error === "string" ? error : error instanceof Error ? error.message : String(error ?? "");
  while (rest.startsWith(prefix)) rest = rest.slice(prefix.length);
  return /^(SYNC_[A-Z0-9_]+)(?=[: ]|$)/.exec(rest)?.[1] ?? null;
}
