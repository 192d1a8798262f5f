// The privacy management commands the settings dialog's privacy tab calls, with their argument
// and answer shapes, and the batch job's change event.
import { command, listen, type UnlistenFn } from "../../ipc";

import type { RecordKind, TextRecordKind } from "../../records";

export type BatchKind = TextRecordKind;
export type BatchScope = "history" | "archive" | "all";

export interface PrivacyOverview {
  total_count: number;
  today_count: number;
  automatic_count: number;
  // Records whose model check failed; the main window's notice reads it.
  model_error_count?: number;
}

export interface PrivacyMatches {
  rules?: Array<{ id: string; name: string }>;
  model_categories?: string[];
}

export interface PrivacyRecordEntry {
  kind: RecordKind;
  id: number;
  marked_at_ms: number | null;
  reason: string;
  categories: string[];
  matches?: PrivacyMatches;
}

export interface RegexRule {
  id: string;
  name: string;
  pattern: string;
  enabled: boolean;
}

export interface RuleTestAnswer {
  valid: boolean;
  errors: Array<{ rule_id: string; code: string }>;
  matched_rule_ids: string[];
}

export interface BatchFilter {
  kinds: BatchKind[];
  scope: BatchScope;
  include_private: boolean;
  start_ms?: number | null;
  end_ms?: number | null;
}

export interface ScopeCount {
  kind: BatchKind;
  scope: "history" | "archive";
  count: number;
}

export interface BatchPreview {
  total: number;
  counts: ScopeCount[];
  available_counts: ScopeCount[];
  has_private: boolean;
  model_enabled: boolean;
  model_ready: boolean;
  combine_rules: boolean;
  model_provider: string | null;
  model_categories: string[] | null;
}

export type BatchPhase = "preparing" | "running" | "cancelling" | "completed" | "cancelled" | "failed";

export interface BatchStatus {
  job_id: string;
  revision: number;
  phase: BatchPhase;
  stage: "rules" | "model_waiting" | "model" | "committing" | null;
  engine: "rules" | "model" | "rules_and_model";
  model_provider: string | null;
  model_categories: string[] | null;
  filter: BatchFilter;
  processed: number;
  total: number;
  checked: number;
  marked: number;
  skipped: number;
  failed: number;
  pending: number;
  skip_counts: Record<string, number>;
  error: string | null;
}

export const privacyOverview = command<void, PrivacyOverview>("privacy_management_overview");
export const privacyRecords = command<{ offset: number; limit: number }, { records: PrivacyRecordEntry[] }>("privacy_management_records");
export const builtinRegexRules = command<void, RegexRule[]>("privacy_management_builtin_regex_rules");
export const testRegexRules = command<{ rules: RegexRule[]; builtinOverrides: RegexRule[]; sample: string }, RuleTestAnswer>(
  "privacy_management_test_regex_rules",
);
export const batchPreview = command<{ filter: BatchFilter }, BatchPreview>("privacy_management_batch_preview");
export const batchStart = command<{ filter: BatchFilter }, BatchStatus>("privacy_management_batch_start");
export const batchStatus = command<void, BatchStatus | null>("privacy_management_batch_status");
export const batchCancel = command<{ jobId: string }, BatchStatus>("privacy_management_batch_cancel");

export const onBatchChanged = (handler: (status: BatchStatus) => void): Promise<UnlistenFn> =>
  listen<BatchStatus>("privacy-management-batch-changed", (e) => handler(e.payload));
export const onPrivacyChanged = (handler: () => void): Promise<UnlistenFn> => listen("privacy-management-changed", () => handler());

// The privacy model: its state, its preparation (download and install) and the cancel of it.
export interface ModelStatus {
  provider: string;
  phase: string;
  runtime_available: boolean;
  downloaded_bytes: number;
  total_bytes: number;
  error: string | null;
  download_source: string | null;
}
export const modelStatus = command<{ provider: string }, ModelStatus>("privacy_model_status");
export const modelPrepare = command<{ provider: string }, null>("privacy_model_prepare");
export const modelCancel = command<{ provider: string }, null>("privacy_model_cancel");
export const onModelStatus = (handler: (status: ModelStatus) => void): Promise<UnlistenFn> =>
  listen<ModelStatus>("privacy-model-status", (e) => handler(e.payload));

export interface PrivacyTimeline {
  buckets: unknown[];
  undated_count: number;
}
export const privacyTimeline = command<void, PrivacyTimeline>("privacy_management_timeline");
