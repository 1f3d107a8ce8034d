// The chat's tool definitions and the decisions behind its tool panels: result parsing, the
// outcome of each tool, output truncation, running-panel lines, the agent context value and the
// calls a run left unanswered.
import { describe, expect, it } from 'vitest';
import { TOOL_DEFINITIONS } from '../../src/features/chat/tools/definitions';
import { cutCodeUnits, outputView, parseToolResult, runningPanel, toolOutcome } from '../../src/features/chat/tools/outcome';
import { agentContextValue } from '../../src/features/chat/hooks/useChatActions';
import { unansweredToolCalls } from '../../src/features/chat/state/ChatKit';
import { partialArgs } from '../../src/features/chat/tools/partialArgs';

const rec = (v: unknown) => JSON.stringify(v);

describe('tool definitions', () => {
  it('are the seven tools in registration order, with ordered properties and required lists', () => {
    expect(TOOL_DEFINITIONS.map((t) => t.name)).toEqual([
      'execute_python', 'search_ue_skills', 'load_skill_rules', 'execute_ue_skill', 'execute_cmd', 'search_node_templates', 'search_blueprint_nodes',
    ]);
    const python = TOOL_DEFINITIONS[0];
    expect(Object.keys(python.parameters)).toEqual(['type', 'properties', 'required']);
    expect(Object.keys(python.parameters.properties)).toEqual(['code', 'timeout', 'log_level']);
    expect(python.parameters.required).toEqual(['code']);
    expect(python.parameters.properties.timeout).toEqual({ type: 'number', description: '执行超时时间（秒），默认 30，最大 300' });
    expect(python.description.split('\n')).toHaveLength(9);
    // The example is a JSON text: its strings hold a backslash and an n, not line feeds.
    expect(python.description.split('\n')[6]).toContain(String.raw`import unreal\neditor`);
    expect(TOOL_DEFINITIONS[3].parameters.required).toEqual(['module', 'function']);
    expect(TOOL_DEFINITIONS[4].description.split('\n')).toHaveLength(16);
    expect(TOOL_DEFINITIONS[2].description.split('\n')[6]).toBe(String.raw`  "modules": "[\"lighting_skill\", \"camera_skill\"]"`);
  });
});

describe('parseToolResult', () => {
  it.each([
    ['absent', undefined, undefined],
    ['empty', '', undefined],
    ['not JSON', 'Traceback', undefined],
    ['an array', '[1]', undefined],
    ['a number', '3', undefined],
    ['data inside', rec({ success: true, data: { a: 1 } }), { a: 1 }],
    ['data an empty text', rec({ success: true, data: '' }), { success: true, data: '' }],
    ['data 0', rec({ success: true, data: 0 }), { success: true, data: 0 }],
    ['data false', rec({ success: true, data: false }), { success: true, data: false }],
    ['data null', rec({ success: true, data: null }), { success: true, data: null }],
    ['a failure', rec({ success: false, error: 'boom' }), { success: false, error: 'boom' }],
  ])('%s', (_n, input, expected) => expect(parseToolResult(input)).toEqual(expected));
});

describe('toolOutcome', () => {
  const data = (d: unknown) => rec({ success: true, data: d });
  it.each([
    ['python started', 'execute_python', data({ success: true, status: 'started', executionId: 'x' }), { kind: 'started', messageKey: 'toolRender:pythonStarted', values: { id: 'x' } }],
    ['python started without success', 'execute_python', data({ status: 'started', executionId: 'x' }), { kind: 'failure', titleKey: 'toolRender:executeFailed', error: null }],
    ['python reply without success', 'execute_python', data({ output: 'hi' }), { kind: 'failure', titleKey: 'toolRender:executeFailed', error: null }],
    ['cmd reply without success', 'execute_cmd', data({ output: 'hi' }), { kind: 'failure', titleKey: 'toolRender:commandFailed', error: null }],
    ['python output', 'execute_python', data({ success: true, output: 'hi' }), { kind: 'success', titleKey: 'toolRender:executeSuccess', content: 'hi', labelKey: 'toolRender:executeOutput' }],
    ['python object output', 'execute_python', data({ success: true, output: { a: [1, 2] } }), { kind: 'success', titleKey: 'toolRender:executeSuccess', content: '{"a":[1,2]}', labelKey: 'toolRender:executeOutput' }],
    ['python no output', 'execute_python', data({ success: true, output: '' }), { kind: 'success', titleKey: 'toolRender:executeSuccess', content: null, labelKey: 'toolRender:executeOutput' }],
    ['cmd sent', 'execute_cmd', data({ success: true, status: 'started' }), { kind: 'started', messageKey: 'toolRender:commandSent' }],
    ['failure with error', 'execute_cmd', rec({ success: false, error: 'ue_not_connected: no editor' }), { kind: 'failure', titleKey: 'toolRender:commandFailed', error: 'ue_not_connected: no editor' }],
    ['failure with empty error', 'search_ue_skills', rec({ success: false, error: '' }), { kind: 'failure', titleKey: 'toolRender:searchFailed', error: null }],
    ['search started despite failure', 'search_ue_skills', data({ success: false, status: 'started' }), { kind: 'started', messageKey: 'toolRender:searchStarted' }],
    ['search without success', 'search_node_templates', data({ results: [{ a: 1 }, { b: 2 }] }), { kind: 'success', titleKey: 'toolRender:searchCompleteNodeTemplates', count: 2, content: JSON.stringify([{ a: 1 }, { b: 2 }], null, 2), labelKey: 'toolRender:searchResults' }],
    ['search count 0 stays 0', 'search_blueprint_nodes', data({ count: 0, results: [{ a: 1 }] }), { kind: 'success', titleKey: 'toolRender:searchCompleteBlueprintNodes', count: 0, content: JSON.stringify([{ a: 1 }], null, 2), labelKey: 'toolRender:searchResults' }],
    ['search output fallback', 'search_ue_skills', data({ output: 'two skills' }), { kind: 'success', titleKey: 'toolRender:searchCompleteResults', count: 0, content: 'two skills', labelKey: 'toolRender:searchResults' }],
    ['rules count from modules', 'load_skill_rules', data({ modules: ['a', 'b', 'c'] }), { kind: 'success', titleKey: 'toolRender:rulesLoadedModules', count: 3, content: JSON.stringify({ modules: ['a', 'b', 'c'] }, null, 2), labelKey: 'toolRender:rulesContent' }],
    ['skill result', 'execute_ue_skill', data({ result: { angle: 45 } }), { kind: 'success', titleKey: 'toolRender:executeSuccess', content: JSON.stringify({ angle: 45 }, null, 2), labelKey: 'toolRender:executeOutput' }],
    ['skill object output', 'execute_ue_skill', data({ output: { a: 1 } }), { kind: 'success', titleKey: 'toolRender:executeSuccess', content: JSON.stringify({ a: 1 }, null, 2), labelKey: 'toolRender:executeOutput' }],
  ] as const)('%s', (_n, tool, result, expected) => expect(toolOutcome(tool, result)).toEqual(expected));

  it('draws nothing for a result that is not JSON', () => expect(toolOutcome('execute_python', 'oops')).toBeNull());
});

describe('output truncation', () => {
  const line = (n: number) => 'x'.repeat(n);
  it.each([
    ['1001 characters on one line', line(1001), { chars: 1001, lines: 1, length: 1000, truncated: true }],
    ['21 short lines', Array(21).fill('ab').join('\n'), { chars: 62, lines: 21, length: 59, truncated: true }],
    ['1000 characters in 20 lines', `${Array(19).fill(line(49)).join('\n')}\n${line(50)}`, { chars: 1000, lines: 20, length: 1000, truncated: false }],
    ['30 lines of 50 characters', Array(30).fill(line(50)).join('\n'), { chars: 1529, lines: 30, length: 1000, truncated: true }],
    ['a trailing line feed', 'abc\n', { chars: 4, lines: 2, length: 4, truncated: false }],
  ])('%s', (_n, content, e) => {
    const v = outputView(content);
    expect({ chars: v.chars, lines: v.lines, length: v.text.length, truncated: v.truncated }).toEqual(e);
  });

  it('never cuts a surrogate pair in half', () => {
    const text = `${'a'.repeat(999)}😀tail`;
    expect(outputView(text).text).toBe('a'.repeat(999));
    expect(cutCodeUnits(`${'a'.repeat(998)}😀x`, 1000)).toBe(`${'a'.repeat(998)}😀`);
    expect(cutCodeUnits('ab', 5)).toBe('ab');
  });
});

describe('running panels', () => {
  it.each([
    ['python of exactly 60 characters', 'execute_python', { code: 'p'.repeat(60) }, 'p'.repeat(60)],
    ['python of 61 characters', 'execute_python', { code: 'p'.repeat(61) }, `${'p'.repeat(60)}...`],
    ['python with an emoji at the cut', 'execute_python', { code: `${'p'.repeat(59)}😀zz` }, `${'p'.repeat(59)}...`],
    ['skill without names', 'execute_ue_skill', {}, '.......()'],
    ['cmd', 'execute_cmd', { cmd: 'stat fps' }, 'stat fps'],
  ] as const)('%s', (_n, tool, args, code) => expect((runningPanel(tool, args) as { code: string }).code).toBe(code));

  it('search and rules panels name their query and modules, "..." when empty', () => {
    expect(runningPanel('search_ue_skills', { query: '' })).toMatchObject({ codeKey: 'toolRender:queryLabel', values: { query: '...' } });
    expect(runningPanel('load_skill_rules', { modules: '["a"]' })).toMatchObject({ values: { modules: '["a"]' } });
    expect(runningPanel('execute_ue_skill', { module: 'm', function: 'f' })).toMatchObject({ code: 'm.f()', hintKey: 'toolRender:executionTimeHint' });
  });
});

describe('agent context value', () => {
  it('fills the defaults in the key order the agent reads', () => {
    const v = agentContextValue({ ueConnected: true, ueVersion: '5.4', projectName: 'Lyra', ueContext: { editorMode: '', activeGraphName: '', selectedNodeCount: 2, activeBlueprintPath: '' } });
    expect(JSON.stringify(v)).toBe(
      '{"connected":true,"ueVersion":"5.4","projectName":"Lyra","editorMode":"unknown","activeWindow":"unknown","selectedActorCount":0,"primaryActor":null,' +
        '"selectedAssetCount":0,"primaryAsset":null,"activeBlueprintPath":null,"activeBlueprintName":null,"activeGraphName":"EventGraph","selectedNodeCount":2,"primaryNode":null}',
    );
  });
});

describe('chat kit helpers', () => {
  it('finds the calls of registered tools that have no tool message', () => {
    const call = (id: string, name: string) => ({ id, type: 'function' as const, function: { name, arguments: '{}' } });
    const messages = [
      { id: 'u', role: 'user' as const, content: 'go' },
      { id: 'a', role: 'assistant' as const, content: '', toolCalls: [call('c1', 'execute_cmd'), call('c2', 'show_blueprint'), call('c3', 'execute_python')] },
      { id: 't', role: 'tool' as const, toolCallId: 'c1', content: '{}' },
    ];
    expect(unansweredToolCalls(messages, new Set(['execute_cmd', 'execute_python']))).toEqual(['c3']);
  });

  it.each([
    ['{"query": "pri', { query: 'pri' }],
    ['{"query": "print", "lim', { query: 'print', lim: null }],
    ['[1, 2]', {}],
    ['', {}],
    ['{"a": 1}', { a: 1 }],
  ])('parses the arguments %j as far as they go', (text, expected) => expect(partialArgs(text)).toEqual(expected));
});
