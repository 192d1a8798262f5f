// The statistics drawer's one command: record counts per local day.
import { command } from "../../ipc";
import type { Bucket } from "../../charts/statsRules";

export interface StorageStatsArgs {
  granularity: "day";
  rangeDays: 0 | 30 | 90;
  timezoneOffsetMinutes: number;
}

export const getStorageStats = command<StorageStatsArgs, { buckets: Bucket[] } | null>("get_storage_stats");
