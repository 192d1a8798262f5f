// Source applications as the views see them: the programs with their rules, the switches,
// the Handy status, and whether this desktop can tell programs apart at all.
import { command, ErrorCodes, hasErrorCode } from "../../ipc";
import type { SourceAppIdentity, SourceApplication } from "../../records";

export { getRecordSourceApplication, setSourceApplicationExcluded } from "../../records";
export type { SourceAppIdentity, SourceApplication, SourceEvidence } from "../../records";

/** The Linux desktop names the focused window's program (EWMH), so the rules apply here. */
export function supportsSourceApplications(): boolean {
  return true;
}

export interface HandyIntegrationStatus {
  available: boolean;
  error: string | null;
  application: SourceAppIdentity | null;
}

export interface SourceAppOverview {
  enabled: boolean;
  autoTagEnabled: boolean;
  handyEnabled: boolean;
  applications: SourceApplication[];
  handy: HandyIntegrationStatus;
}

export interface SourceAppRule {
  appId: string;
  path: string;
  expectedRowVersion: number;
  tagIds: string[];
  excluded: boolean;
  allowInferred: boolean;
}

/** A rule write refused because the program changed since it was read. */
export function isRuleConflict(error: unknown): boolean {
  return hasErrorCode(error, ErrorCodes.SOURCE_APP_CONFLICT);
}

export const listSourceApplications = command<void, SourceAppOverview>("list_source_applications");
export const previewSourceApplication = command<{ path: string }, SourceAppIdentity>("preview_source_application");
export const saveSourceApplicationRule = command<SourceAppRule, null>("save_source_application_rule");
export const setSourceApplicationsEnabled = command<{ enabled: boolean }, null>("set_source_applications_enabled");
export const setSourceAppAutoTagEnabled = command<{ enabled: boolean }, null>("set_source_app_auto_tag_enabled");
export const setHandyCollectionEnabled = command<{ enabled: boolean }, null>("set_handy_collection_enabled");
