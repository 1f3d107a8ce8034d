// What a tool call's panel shows, decided from the call's status, arguments and result text:
// a running panel while the result is outstanding, then a started notice, a success panel or a
// failure panel. Pure functions, so the tables of cases test them without a page.
import type { ToolName } from './definitions';

export type ToolStatus = 'inProgress' | 'executing' | 'complete';
type Obj = Record<string, unknown>;

function isObject(v: unknown): v is Obj {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

// Missing, null, false, 0 and the empty text count as absent in the content chains.
function absent(v: unknown): boolean {
  return v === undefined || v === null || v === false || v === 0 || v === '';
}

// The result text as the panels read it: the editor's reply inside the service's `data`, or the
// record itself (a failure, or `data` absent). Undefined for no result, non-JSON and non-objects.
export function parseToolResult(result: string | undefined | null): unknown {
  if (!result) return undefined;
  let value: unknown;
  try {
    value = JSON.parse(result);
  } catch {
    return undefined;
  }
  if (!isObject(value)) return undefined;
  return absent(value.data) ? value : value.data;
}

function member(v: unknown, key: string): unknown {
  return isObject(v) ? v[key] : undefined;
}

const indented = (v: unknown) => JSON.stringify(v, null, 2);
const asText = (v: unknown, json: (v: unknown) => string) => (typeof v === 'string' ? v : json(v));

function lengthOf(v: unknown): number | undefined {
  return Array.isArray(v) || typeof v === 'string' ? v.length : undefined;
}

// The first present value of the count chain: only missing and null are skipped.
function countOf(parsed: unknown, keys: string[]): number {
  const direct = member(parsed, 'count');
  if (direct !== undefined && direct !== null) return Number(direct);
  for (const k of keys) {
    const n = lengthOf(member(parsed, k));
    if (n !== undefined) return n;
  }
  return 0;
}

export type Outcome =
  | { kind: 'started'; messageKey: string; values?: Record<string, unknown> }
  | { kind: 'success'; titleKey: string; count?: number; content: string | null; labelKey: string }
  | { kind: 'failure'; titleKey: string; error: string | null };

interface Rule {
  // Python and commands count only a true-like `success`; the others all but an explicit false.
  strictSuccess: boolean;
  startedKey: string;
  successKey: string;
  labelKey: string;
  failureKey: string;
  count?: string[];
  content(parsed: unknown): string | null;
}

function firstContent(parsed: unknown, key: string): string {
  const v = member(parsed, key);
  if (!absent(v)) return indented(v);
  const output = member(parsed, 'output');
  if (!absent(output)) return asText(output, indented);
  return indented(parsed);
}

const executeOutput = (parsed: unknown) => {
  const output = member(parsed, 'output');
  return absent(output) ? null : asText(output, (v) => JSON.stringify(v));
};

const RULES: Record<ToolName, Rule> = {
  execute_python: {
    strictSuccess: true,
    startedKey: 'toolRender:pythonStarted',
    successKey: 'toolRender:executeSuccess',
    labelKey: 'toolRender:executeOutput',
    failureKey: 'toolRender:executeFailed',
    content: executeOutput,
  },
  execute_cmd: {
    strictSuccess: true,
    startedKey: 'toolRender:commandSent',
    successKey: 'toolRender:commandSuccess',
    labelKey: 'toolRender:commandOutput',
    failureKey: 'toolRender:commandFailed',
    content: executeOutput,
  },
  search_ue_skills: {
    strictSuccess: false,
    startedKey: 'toolRender:searchStarted',
    successKey: 'toolRender:searchCompleteResults',
    labelKey: 'toolRender:searchResults',
    failureKey: 'toolRender:searchFailed',
    count: ['results'],
    content: (p) => firstContent(p, 'results'),
  },
  load_skill_rules: {
    strictSuccess: false,
    startedKey: 'toolRender:loadStarted',
    successKey: 'toolRender:rulesLoadedModules',
    labelKey: 'toolRender:rulesContent',
    failureKey: 'toolRender:loadFailed',
    count: ['skills', 'modules'],
    content: (p) => firstContent(p, 'skills'),
  },
  execute_ue_skill: {
    strictSuccess: false,
    startedKey: 'toolRender:executionStarted',
    successKey: 'toolRender:executeSuccess',
    labelKey: 'toolRender:executeOutput',
    failureKey: 'toolRender:executeFailed',
    content: (p) => {
      const output = member(p, 'output');
      if (!absent(output)) return asText(output, indented);
      const result = member(p, 'result');
      return indented(absent(result) ? p : result);
    },
  },
  search_node_templates: {
    strictSuccess: false,
    startedKey: 'toolRender:searchStarted',
    successKey: 'toolRender:searchCompleteNodeTemplates',
    labelKey: 'toolRender:searchResults',
    failureKey: 'toolRender:searchFailed',
    count: ['results'],
    content: (p) => firstContent(p, 'results'),
  },
  search_blueprint_nodes: {
    strictSuccess: false,
    startedKey: 'toolRender:searchStarted',
    successKey: 'toolRender:searchCompleteBlueprintNodes',
    labelKey: 'toolRender:searchResults',
    failureKey: 'toolRender:searchFailed',
    count: ['results'],
    content: (p) => firstContent(p, 'results'),
  },
};

// The panel of a complete call, or null when the result cannot be read (nothing is drawn).
export function toolOutcome(tool: ToolName, result: string | undefined | null): Outcome | null {
  const parsed = parseToolResult(result);
  if (parsed === undefined) return null;
  const rule = RULES[tool];
  const success = member(parsed, 'success');
  const ok = rule.strictSuccess ? Boolean(success) : success !== false;
  const started = member(parsed, 'status') === 'started';
  // Python and commands ask `success` first, so a started reply without it is a failure.
  if (started && (ok || !rule.strictSuccess)) {
    return tool === 'execute_python'
      ? { kind: 'started', messageKey: rule.startedKey, values: { id: member(parsed, 'executionId') } }
      : { kind: 'started', messageKey: rule.startedKey };
  }
  if (!ok) {
    const error = member(parsed, 'error');
    return { kind: 'failure', titleKey: rule.failureKey, error: typeof error === 'string' && error !== '' ? error : null };
  }
  return {
    kind: 'success',
    titleKey: rule.successKey,
    ...(rule.count ? { count: countOf(parsed, rule.count) } : {}),
    content: rule.content(parsed),
    labelKey: rule.labelKey,
  };
}

// Cuts `text` to at most `units` UTF-16 code units without separating a surrogate pair.
export function cutCodeUnits(text: string, units: number): string {
  if (text.length <= units) return text;
  const last = text.charCodeAt(units - 1);
  const next = text.charCodeAt(units);
  const splitsPair = last >= 0xd800 && last <= 0xdbff && next >= 0xdc00 && next <= 0xdfff;
  return text.slice(0, splitsPair ? units - 1 : units);
}

export const MAX_OUTPUT_UNITS = 1000;
export const MAX_OUTPUT_LINES = 20;

export interface OutputView {
  chars: number;
  lines: number;
  // The text to show; `truncated` asks for the truncation line after it.
  text: string;
  truncated: boolean;
}

export function outputView(content: string): OutputView {
  const all = content.split('\n');
  const chars = content.length;
  const lines = all.length;
  if (chars <= MAX_OUTPUT_UNITS && lines <= MAX_OUTPUT_LINES) return { chars, lines, text: content, truncated: false };
  const byLines = all.slice(0, MAX_OUTPUT_LINES).join('\n');
  const byUnits = cutCodeUnits(content, MAX_OUTPUT_UNITS);
  return { chars, lines, text: byLines.length < byUnits.length ? byLines : byUnits, truncated: true };
}

export type Running = { titleKey: string; code: string } | { titleKey: string; codeKey: string; values: Record<string, string> };

const orDots = (v: unknown) => (typeof v === 'string' && v !== '' ? v : v === undefined || v === null || v === '' ? '...' : String(v));

// The running panel of a call whose result is outstanding.
export function runningPanel(tool: ToolName, args: Obj): Running & { hintKey?: string } {
  switch (tool) {
    case 'execute_python': {
      const code = typeof args.code === 'string' ? args.code : '';
      const line = code.length > 60 ? `${cutCodeUnits(code, 60)}...` : code;
      return { titleKey: 'toolRender:executingPython', code: line, hintKey: 'toolRender:pythonTimeHint' };
    }
    case 'execute_ue_skill':
      return {
        titleKey: 'toolRender:executingSkill',
        code: `${orDots(args.module)}.${orDots(args.function)}()`,
        hintKey: 'toolRender:executionTimeHint',
      };
    case 'execute_cmd':
      return { titleKey: 'toolRender:executingCommand', code: orDots(args.cmd) };
    case 'load_skill_rules':
      return { titleKey: 'toolRender:loadingSkillRules', codeKey: 'toolRender:moduleLabel', values: { modules: orDots(args.modules) } };
    case 'search_ue_skills':
      return { titleKey: 'toolRender:searchingSkills', codeKey: 'toolRender:queryLabel', values: { query: orDots(args.query) } };
    case 'search_node_templates':
      return { titleKey: 'toolRender:searchingNodeTemplates', codeKey: 'toolRender:queryLabel', values: { query: orDots(args.query) } };
    case 'search_blueprint_nodes':
      return { titleKey: 'toolRender:searchingBlueprintNodes', codeKey: 'toolRender:queryLabel', values: { query: orDots(args.query) } };
  }
}
