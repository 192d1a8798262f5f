// Types of the generator's exports, for the unit tests that import it.
export interface CommandEntry {
  name: string;
  mode: "sync" | "async";
}
export const COMMAND_TABLE: string;
export const MESSAGE_KEYS: string;
export const COMMANDS_OUT: string;
export const KEYS_OUT: string;
export const SETTINGS_DEFAULTS: string;
export const SETTINGS_BACKEND_DEFAULTS: string;
export const ERROR_CODE_TABLE: string;
export const ERROR_CODES_OUT: string;
export function parseCommandTable(source: string): CommandEntry[];
export function parseMessageKeys(text: string): string[];
export function parseErrorCodeTable(source: string): string[];
export function commandNamesSource(commands: CommandEntry[]): string;
export function messageKeysSource(keys: string[]): string;
export function readSettingsDefaults(): Promise<Record<string, unknown>>;
export function errorCodesSource(codes: string[]): string;
export function generate(): void;
export default function setup(): void;
