// One message of the conversation: the user's text, an answer as Markdown with its tool calls
// (each drawn by its tool's renderer, or a generic card) and, once it is complete, the tokens it
// took and a button that copies its Markdown; or a thinking block.
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import type { Message, ToolCall } from '@ag-ui/client';
import { useChatKit } from '../state/ChatKit';
import { partialArgs } from '../tools/partialArgs';
import { CopyButton } from './CopyButton';
import { Markdown } from './Markdown';
import { AnswerUsage } from './UsageLine';
import { useUsageStore } from '../state/usage';
import { ApprovalCard } from '../../approvals/components/ApprovalCard';
import { useApprovalStore } from '../../approvals/store';

function GenericToolCard({ call, result }: { call: ToolCall; result?: string }) {
  const { t } = useTranslation();
  return (
    <details className="my-2 rounded-lg border border-line p-2 text-xs" data-testid="tool-generic">
      <summary className="cursor-pointer">
        {call.function.name} · {result === undefined ? t('skills:executing') : '✓'}
      </summary>
      <pre className="mt-1 whitespace-pre-wrap break-all">{call.function.arguments}</pre>
      {result !== undefined && <pre className="mt-1 whitespace-pre-wrap break-all">{result}</pre>}
    </details>
  );
}

function ReasoningBlock({ text, streaming }: { text: string; streaming: boolean }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(streaming);
  useEffect(() => {
    setOpen(streaming);
  }, [streaming]);
  return (
    <details
      className="my-2 rounded border border-line px-2 py-1 text-xs text-fg-muted"
      open={open}
      onToggle={(e) => setOpen((e.target as HTMLDetailsElement).open)}
      data-testid="reasoning-block"
    >
      <summary className="cursor-pointer select-none">{t('common:thinking')}</summary>
      <div className="mt-1 whitespace-pre-wrap">{text}</div>
    </details>
  );
}

function ToolCalls({ calls, results }: { calls: ToolCall[]; results: Map<string, string> }) {
  const { renderers, url } = useChatKit();
  const asked = useApprovalStore((s) => s.asked);
  const decided = useApprovalStore((s) => s.decided);
  return (
    <>
      {calls.map((call) => {
        const render = renderers.get(call.function.name);
        const result = results.get(call.id);
        const waiting = asked[call.id];
        const card = waiting && <ApprovalCard call={waiting} copilotUrl={url} answered={result !== undefined} />;
        // Nothing runs while the call waits for the user: the card alone stands for it.
        const held = waiting && !decided[call.id] && result === undefined;
        if (!render) {
          return (
            <div key={call.id}>
              {card}
              <GenericToolCard call={call} result={result} />
            </div>
          );
        }
        return (
          <div key={call.id} data-testid={`tool-call-${call.function.name}`}>
            {card}
            {!held && render({ status: result === undefined ? 'inProgress' : 'complete', args: partialArgs(call.function.arguments), result })}
          </div>
        );
      })}
    </>
  );
}

export function MessageItem({ message, results, streaming }: { message: Message; results: Map<string, string>; streaming: boolean }) {
  const { t } = useTranslation();
  const counted = useUsageStore((s) => s.byMessage[message.id] !== undefined);
  const content = typeof message.content === 'string' ? message.content : '';
  switch (message.role) {
    case 'user':
      return (
        <div className="my-2 ml-8 whitespace-pre-wrap rounded-lg bg-chat-bubble px-3 py-2 text-sm text-on-bubble" data-testid="user-message">
          {content}
        </div>
      );
    case 'assistant':
      return (
        <div className="my-2" data-testid="assistant-message">
          {content && <Markdown text={content} />}
          {message.toolCalls && <ToolCalls calls={message.toolCalls} results={results} />}
          {!streaming && (content || counted) && (
            <div className="mt-1 flex items-center justify-end gap-2 text-fg-muted">
              <AnswerUsage messageId={message.id} />
              {content && <CopyButton text={() => content} label={t('common:copyAnswer')} testId="copy-answer" />}
            </div>
          )}
        </div>
      );
    case 'reasoning':
      return <ReasoningBlock text={content} streaming={streaming} />;
    default:
      return null;
  }
}
