// The AI assistant workspace: conversations on the side, the open conversation with its
// streamed turns (reasoning, tool pills, answer, navigation chips) and the composer. It only
// draws what the back end streams and stores; every failed call is shown.
import { App as AntApp, Button, Dropdown, Empty, Input, Modal, Segmented, Select, Spin, Switch, Tooltip } from "antd";
import { CopyOutlined, LoadingOutlined, MoreOutlined, PlusOutlined, PushpinFilled, StopOutlined } from "@ant-design/icons";
import { Suspense, useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import type { ViewProps } from "../../views/viewProps";
import type { MessageKey } from "../../i18n/catalogue";
import { errorText, useFailureMessages } from "../../feedback/failureNotice";
import { requestSettings } from "../../feedback/settingsRequest";
import { MarkdownPreview } from "../../markdown-preview";
import { formatRecordTime } from "../../records";
import { writeClipboardText } from "../../desktop/api";
import {
  CONVERSATIONS_CHANGED, cancelMessage, createConversation, deleteConversation, getConversation, listConversations, onStream,
  sendMessage, updateConversation, type Conversation, type NavTarget, type ReasoningEffort, type StoredMessage,
} from "./api";
import { applyStreamEvent, assistantErrorText, displayTurns, resumable, withLive, type DisplayTurn, type LiveTurn } from "./turns";
import { useAssistantSettings } from "../../assistant-state/useAssistantSettings";
import { OperationReceipt, toolLabel } from "./OperationReceipt";
import { useQuitRisk } from "../../state/quitRisk";
import { noteTurnRunning } from "../../assistant-state/answering";
import { onGuideChatRequest, takeGuideChatRequest } from "./guideChat";
import "./assistant.css";
import { currentSettings } from "../../app-settings";

const MODELS = [
  { value: "deepseek-flash", label: "DeepSeek Flash" },
  { value: "deepseek-v4-pro", label: "DeepSeek V4 Pro" },
];

const modelLabel = (id: string) => MODELS.find((m) => m.value === id)?.label ?? id;

function openNavTarget(target: NavTarget) {
  if (target.kind === "settings") requestSettings({ tab: target.tab ?? "general", subtab: target.subtab });
  else if (target.kind === "ai_access") window.dispatchEvent(new CustomEvent("tessmark:open-ai-access", { detail: { tab: target.tab ?? "settings" } }));
  else window.dispatchEvent(new CustomEvent("tessmark:open-view", { detail: target }));
}

interface TurnViewProps {
  turn: DisplayTurn;
  t: ViewProps["t"];
  onRetry?: () => void;
  retryLabel?: string;
  onEdit?: (prompt: string) => void;
  onCopy: (text: string) => void;
  /** The model of a turn not stored yet (the conversation's). */
  pendingModel?: string | null;
}

// The turn's time, its model (assistant turns) and copy; `children` go first (a user turn's edit).
function TurnMeta({ turn, t, onCopy, model, children }: { turn: DisplayTurn; t: ViewProps["t"]; onCopy: (text: string) => void;
  model?: string | null; children?: ReactNode }) {
  const copyLabel = turn.role === "user" ? "ai_assistant_copy_prompt" : "ai_assistant_copy_reply";
  return (
    <div className="ai-turn-meta">
      {children}
      <span className="ai-turn-time" data-ai-time>{formatRecordTime(turn.createdAtMs, t, false)}</span>
      {model && <span className="ai-turn-model" data-ai-model>{modelLabel(model)}</span>}
      {turn.content.trim() !== "" && (
        <Tooltip title={t(copyLabel)}>
          <Button size="small" type="text" icon={<CopyOutlined />} aria-label={t(copyLabel)} data-ai-copy onClick={() => onCopy(turn.content)} />
        </Tooltip>
      )}
    </div>
  );
}

function TurnView({ turn, t, onRetry, retryLabel, onEdit, onCopy, pendingModel }: TurnViewProps) {
  if (turn.role === "user")
    return (
      <div className="ai-turn ai-turn-user" data-ai-turn="user">
        <div className="ai-bubble">{turn.content}</div>
        <TurnMeta turn={turn} t={t} onCopy={onCopy}>
          {onEdit && <Button size="small" type="text" data-ai-edit onClick={() => onEdit(turn.content)}>{t("ai_assistant_edit_prompt")}</Button>}
        </TurnMeta>
      </div>
    );
  const streaming = turn.status === "streaming";
  const notice = turn.errorMessage ? assistantErrorText(t, turn.errorMessage) : null;
  return (
    <div className="ai-turn ai-turn-assistant" data-ai-turn="assistant" data-ai-status={turn.status}>
      {turn.reasoning && (
        <details className="ai-reasoning" open={streaming && !turn.content}>
          <summary>{streaming && !turn.content ? t("ai_assistant_reasoning_streaming") : t("ai_assistant_reasoning_title")}</summary>
          <div className="ai-reasoning-text">{turn.reasoning}</div>
        </details>
      )}
      {turn.traces.length > 0 && (
        <div className="ai-tool-pills">
          {turn.traces.map((trace) => {
            const key = trace.status === "running" ? "ai_assistant_tool_running" : trace.status === "rejected" ? "ai_assistant_tool_failed"
              : trace.status === "failed" || trace.status === "error" ? "ai_assistant_tool_error" : "ai_assistant_tool_done";
            const failed = trace.status === "failed" || trace.status === "error";
            const pill = (
              <span className={`ai-tool-pill ai-tool-${trace.status}`} data-ai-tool-pill={trace.toolName} data-ai-tool-status={trace.status}>
                {trace.status === "running" && <LoadingOutlined />} {t(key, toolLabel(t, trace.toolName))}{failed && trace.summary ? ` · ${trace.summary}` : ""}
              </span>
            );
            return <span key={trace.callId}>{trace.summary && !failed ? <Tooltip title={trace.summary}>{pill}</Tooltip> : pill}</span>;
          })}
        </div>
      )}
      {turn.content && (
        <div className="ai-answer" data-ai-answer>
          <Suspense fallback={<div className="ai-answer-plain">{turn.content}</div>}>
            <MarkdownPreview content={turn.content} streaming={streaming} />
          </Suspense>
        </div>
      )}
      {turn.navTargets.length > 0 && (
        <div className="ai-nav-chips">
          {turn.navTargets.map((target) => (
            <Button key={`${target.kind}|${target.tab ?? ""}`} size="small" data-ai-nav={target.kind} onClick={() => openNavTarget(target)}>{target.label}</Button>
          ))}
        </div>
      )}
      {turn.operationIds.map((id) => <OperationReceipt key={id} operationId={id} t={t} />)}
      {notice && <div className="ai-turn-notice" data-ai-notice={turn.errorMessage}>{notice}</div>}
      {onRetry && retryLabel && <Button size="small" data-ai-retry onClick={onRetry}>{retryLabel}</Button>}
      <TurnMeta turn={turn} t={t} onCopy={onCopy} model={turn.model ?? pendingModel} />
    </div>
  );
}

export default function AiAssistantView({ t, open }: ViewProps) {
  const { message } = AntApp.useApp();
  const active = open !== false;
  const failures = useFailureMessages(t);
  const settings = useAssistantSettings(active);
  const view = settings.view;
  const [conversations, setConversations] = useState<Conversation[]>([]);
  const [listFailed, setListFailed] = useState(false);
  const [archivedView, setArchivedView] = useState(false);
  const [total, setTotal] = useState(0);
  const [renaming, setRenaming] = useState<{ id: string; title: string } | null>(null);
  const [openId, setOpenId] = useState<string | null>(null);
  const [messages, setMessages] = useState<StoredMessage[]>([]);
  const [live, setLive] = useState<Record<string, LiveTurn>>({});
  const [draft, setDraft] = useState("");
  const [sending, setSending] = useState(false);
  const [model, setModel] = useState<string | null>(null);
  const [thinking, setThinking] = useState<boolean | null>(null);
  const [effort, setEffort] = useState<ReasoningEffort | null>(null);
  const [guideOnly, setGuideOnly] = useState(false);
  const completed = useRef<string[]>([]);
  const openRef = useRef<string | null>(null);
  const conversationsRef = useRef<Conversation[]>([]);
  conversationsRef.current = conversations;
  openRef.current = openId;
  const scroller = useRef<HTMLDivElement>(null);
  const firstLoad = useRef(true);

  // A quit would lose the typed question or the question being sent.
  useQuitRisk(() => draft.trim() !== "" || sending);

  const effModel = model ?? view?.model ?? "deepseek-flash";
  const effThinking = thinking ?? view?.thinkingEnabled ?? true;
  const effEffort = effort ?? view?.reasoningEffort ?? "high";

  const archivedRef = useRef(false);
  archivedRef.current = archivedView;
  // The first page again, or the next one appended without duplicates.
  const reloadList = useCallback(async (more = false) => {
    try {
      const archived = archivedRef.current;
      const offset = more ? conversationsRef.current.length : 0;
      const page = await listConversations({ limit: 100, offset, archived });
      if (archived !== archivedRef.current) return;
      setConversations((list) => (more ? [...list, ...page.items.filter((c) => !list.some((o) => o.id === c.id))] : page.items));
      setTotal(page.total);
      setListFailed(false);
      if (firstLoad.current && !openRef.current && page.items.length > 0) setOpenId(page.items[0].id);
      firstLoad.current = false;
    } catch {
      setListFailed(true);
    }
  }, []);

  const reread = useCallback(async (id: string | null) => {
    if (!id) {
      setMessages([]);
      return;
    }
    try {
      const read = await getConversation({ conversationId: id });
      if (openRef.current === id) setMessages(read.messages);
    } catch {
      // A failed read keeps the old view.
    }
  }, []);

  useEffect(() => {
    if (!active || !view?.enabled) return;
    void reloadList();
    const onChanged = () => void reloadList();
    window.addEventListener(CONVERSATIONS_CHANGED, onChanged);
    return () => window.removeEventListener(CONVERSATIONS_CHANGED, onChanged);
  }, [active, view?.enabled, archivedView, reloadList]);

  useEffect(() => void reread(openId), [openId, reread]);

  // A guide-only request opens a new conversation in that scope; it is created with the first question.
  useEffect(() => {
    const take = () => {
      if (!takeGuideChatRequest()) return;
      firstLoad.current = false;
      setOpenId(null);
      openRef.current = null;
      setMessages([]);
      setGuideOnly(true);
      setArchivedView(false);
    };
    take();
    return onGuideChatRequest(take);
  }, []);

  useEffect(() => {
    let unlisten: (() => void) | undefined;
    let gone = false;
    void onStream((e) => {
      if (e.kind === "turn_completed") {
        completed.current = [...completed.current.slice(-99), e.turnId];
        setLive((all) => {
          if (all[e.conversationId]?.turnId !== e.turnId) return all;
          const next = { ...all };
          delete next[e.conversationId];
          return next;
        });
        void reloadList();
        if (openRef.current === e.conversationId) void reread(e.conversationId);
        return;
      }
      if (completed.current.includes(e.turnId)) return;
      setLive((all) => ({ ...all, [e.conversationId]: applyStreamEvent(all[e.conversationId], e) }));
    }).then((u) => (gone ? u() : (unlisten = u)));
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [reloadList, reread]);

  const turns = useMemo(() => withLive(displayTurns(messages), openId ? live[openId] : undefined), [messages, live, openId]);
  const streaming = !!(openId && live[openId]) || turns.some((turn) => turn.status === "streaming");

  useEffect(() => {
    const el = scroller.current;
    if (el && el.scrollHeight - el.scrollTop - el.clientHeight < 140) el.scrollTop = el.scrollHeight;
  }, [turns]);

  const send = async (retryMessageId?: string) => {
    const prompt = draft.trim();
    if ((!prompt && !retryMessageId) || streaming || sending || !view || !view.enabled) return;
    setSending(true);
    let conversationId = openId;
    if (!retryMessageId) setDraft("");
    try {
      if (!conversationId) {
        const created = await createConversation({ input: { model: effModel, thinkingEnabled: effThinking, reasoningEffort: effEffort, guideOnly } });
        conversationId = created.id;
        setConversations((list) => [created, ...list]);
        setOpenId(created.id);
        openRef.current = created.id;
      }
      if (!retryMessageId)
        setMessages((list) => [...list, { id: `optimistic-${Date.now()}`, ordinal: list.length, role: "user", content: prompt, reasoningContent: null, toolCalls: [],
          toolCallId: null, toolName: null, operationIds: [], navTargets: [], toolTraces: [], status: "completed", errorMessage: null, model: null, createdAtMs: Date.now() }]);
      const sent = await sendMessage({ input: { conversationId, prompt: retryMessageId ? "" : prompt, retryMessageId, model: effModel, thinkingEnabled: effThinking,
        reasoningEffort: effEffort, guideOnly, lang: String(currentSettings().language ?? "").startsWith("en") ? "en" : "zh" } });
      noteTurnRunning(sent.turnId);
      if (!completed.current.includes(sent.turnId))
        setLive((all) => all[sent.conversationId]?.turnId === sent.turnId ? all
          : { ...all, [sent.conversationId]: applyStreamEvent(undefined, { conversationId: sent.conversationId, turnId: sent.turnId, kind: "turn_started" }) });
      void reloadList();
      void reread(sent.conversationId);
      window.dispatchEvent(new Event(CONVERSATIONS_CHANGED));
    } catch (e) {
      failures.text(assistantErrorText(t, errorText(e)));
      if (!retryMessageId) setDraft((d) => (d ? d : prompt));
      void reread(conversationId);
    } finally {
      setSending(false);
    }
  };

  // Puts an earlier question back into the composer, asking before it replaces another draft.
  const editPrompt = (prompt: string) => {
    if (draft.trim() !== "" && draft !== prompt) Modal.confirm({ title: t("ai_assistant_replace_draft_confirm"), onOk: () => setDraft(prompt) });
    else setDraft(prompt);
  };

  // The turn's text as shown; a failed write says why.
  const copyTurn = async (text: string) => {
    try {
      if ((await writeClipboardText({ text })) === false) throw new Error("CLIPBOARD_WRITE_SKIPPED");
      void message.success(t("ai_assistant_copied_toast"));
    } catch (e) {
      failures.error("msg_copy_failed", e);
    }
  };

  const stop = async () => {
    if (!openId) return;
    try {
      await cancelMessage({ conversationId: openId });
    } catch {
      failures.error("ai_assistant_stop_failed");
    }
  };

  const remove = async (c: Conversation) => {
    try {
      await deleteConversation({ conversationId: c.id });
      window.dispatchEvent(new Event(CONVERSATIONS_CHANGED));
      if (openId === c.id) setOpenId(conversations.find((o) => o.id !== c.id)?.id ?? null);
      void reloadList();
    } catch (e) {
      failures.error("ai_assistant_delete_failed", e);
    }
  };

  // One change of a listed conversation; its failure names the action.
  const patchConversation = async (c: Conversation, patch: Record<string, unknown>, failed: MessageKey) => {
    try {
      await updateConversation({ conversationId: c.id, patch });
      void reloadList();
    } catch (e) {
      failures.error(failed, e);
    }
  };

  const itemMenu = (c: Conversation) => {
    const items = [{ key: "rename", label: t("ai_assistant_rename_chat") }];
    if (!c.archivedAtMs) items.push({ key: "pin", label: t(c.pinnedAtMs ? "ai_assistant_unpin_chat" : "ai_assistant_pin_chat") });
    if (!live[c.id]) items.push({ key: "archive", label: t(c.archivedAtMs ? "ai_assistant_restore_chat" : "ai_assistant_archive_chat") });
    items.push({ key: "delete", label: t("ai_assistant_delete_chat") });
    const onClick = ({ key, domEvent }: { key: string; domEvent: { stopPropagation: () => void } }) => {
      domEvent.stopPropagation();
      if (key === "rename") setRenaming({ id: c.id, title: c.title });
      if (key === "pin") void patchConversation(c, { pinned: !c.pinnedAtMs }, c.pinnedAtMs ? "ai_assistant_unpin_failed" : "ai_assistant_pin_failed");
      if (key === "archive") void patchConversation(c, { archived: !c.archivedAtMs }, c.archivedAtMs ? "ai_assistant_restore_failed" : "ai_assistant_archive_failed");
      if (key === "delete")
        Modal.confirm({ title: t("ai_assistant_delete_chat_confirm", c.title || t("ai_assistant_untitled_chat")), onOk: () => remove(c) });
    };
    return { items, onClick };
  };

  const conversationItem = (c: Conversation) => (
    <li key={c.id} className={c.id === openId ? "active" : ""} data-ai-conversation={c.id} onClick={() => setOpenId(c.id)}>
      {live[c.id] && <LoadingOutlined />}
      {renaming?.id === c.id ? (
        <Input size="small" autoFocus value={renaming.title} placeholder={t("ai_assistant_rename_placeholder")} data-ai-rename
          onClick={(e) => e.stopPropagation()} onChange={(e) => setRenaming({ id: c.id, title: e.target.value })}
          onKeyDown={(e) => {
            if (e.key === "Escape") setRenaming(null);
            if (e.key === "Enter" && !e.nativeEvent.isComposing) {
              const title = renaming.title.trim();
              setRenaming(null);
              if (title) void patchConversation(c, { title }, "ai_assistant_rename_failed");
            }
          }} onBlur={() => setRenaming(null)} />
      ) : (
        <span className="ai-conversation-title">{c.pinnedAtMs && <PushpinFilled />} {c.title || t("ai_assistant_untitled_chat")}</span>
      )}
      <Dropdown menu={itemMenu(c)} trigger={["click"]}>
        <Button size="small" type="text" icon={<MoreOutlined />} aria-label={t("ai_assistant_chat_more")} data-ai-conversation-menu
          onClick={(e) => e.stopPropagation()} />
      </Dropdown>
    </li>
  );

  const applyToOpen = (patch: Record<string, unknown>) => {
    // The choice stays on screen; a conversation that did not take it says so.
    if (openId) void updateConversation({ conversationId: openId, patch }).catch((e) => failures.error("settings_save_failed", e));
  };

  const onKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
      e.preventDefault();
      void send();
    }
  };

  if (!view) {
    return (
      <div className="ai-assistant ai-assistant-state" data-ai-state={settings.error ? "failed" : "loading"}>
        {settings.error ? (
          <Empty description={`${t("settings_load_failed")}: ${settings.error}`}><Button onClick={() => void settings.reload()}>{t("retry")}</Button></Empty>
        ) : <Spin tip={t("loading")} />}
      </div>
    );
  }
  if (!view.hasApiKey) {
    return (
      <div className="ai-assistant ai-assistant-state" data-ai-state="setup">
        <Empty description={<><h3>{t("ai_assistant_setup_title")}</h3>
          <p>{t(view.apiKeyUnreadable ? "ai_assistant_settings_api_key_unreadable" : "ai_assistant_setup_desc")}</p></>}>
          <Button type="primary" data-ai-open-settings onClick={() => requestSettings({ tab: "ai_assistant" })}>
            {t("ai_assistant_setup_button")}
          </Button>
        </Empty>
      </div>
    );
  }
  if (!view.enabled) {
    return (
      <div className="ai-assistant ai-assistant-state" data-ai-state="disabled">
        <Empty description={<><h3>{t("ai_assistant_disabled_title")}</h3><p>{t("ai_assistant_disabled_desc")}</p></>}>
          <Button type="primary" data-ai-enable onClick={() => void settings.update({ enabled: true }).catch(() => failures.error("settings_save_failed"))}>
            {t("ai_assistant_enable_action")}
          </Button>
        </Empty>
      </div>
    );
  }

  const retry = resumable(messages);
  const lastAssistant = [...turns].reverse().find((turn) => turn.role === "assistant");
  return (
    <div className="ai-assistant" data-ai-state="ready">
      <aside className="ai-sidebar">
        <Button icon={<PlusOutlined />} block data-ai-new-chat onClick={() => { setOpenId(null); setMessages([]); }}>{t("ai_assistant_new_chat")}</Button>
        {listFailed && <div className="ai-list-failed">{t("ai_assistant_chats_load_failed")} <Button size="small" onClick={() => void reloadList()}>{t("retry")}</Button></div>}
        <Button size="small" type="link" data-ai-archived-toggle onClick={() => { setArchivedView((v) => !v); setConversations([]); }}>
          {t(archivedView ? "ai_assistant_back_to_chats" : "ai_assistant_archived_chats")}
        </Button>
        {archivedView ? (
          <ul className="ai-conversations" data-ai-list="archived">
            {conversations.length === 0 && <li className="ai-list-empty">{t("ai_assistant_archive_empty")}</li>}
            {conversations.map(conversationItem)}
          </ul>
        ) : (
          <>
            {conversations.some((c) => c.pinnedAtMs) && <div className="ai-list-group">{t("ai_assistant_pinned_group")}</div>}
            <ul className="ai-conversations" data-ai-list="pinned">{conversations.filter((c) => c.pinnedAtMs).map(conversationItem)}</ul>
            <div className="ai-list-group">{t("ai_assistant_recent_group")}</div>
            <ul className="ai-conversations" data-ai-list="recent">
              {conversations.length === 0 && <li className="ai-list-empty">{t("ai_assistant_empty_conversations")}</li>}
              {conversations.filter((c) => !c.pinnedAtMs).map(conversationItem)}
            </ul>
          </>
        )}
        {conversations.length < total && <Button size="small" block onClick={() => void reloadList(true)}>{t("ai_assistant_load_more")}</Button>}
      </aside>
      <section className="ai-conversation">
        <div className="ai-turns" ref={scroller} data-ai-turns>
          {turns.length === 0 && (
            <Empty description={<><h3>{t("ai_assistant_welcome_title")}</h3><p>{t("ai_assistant_welcome_subtitle")}</p></>}>
              <div className="ai-starters" data-ai-starters>
                <div>{t("ai_assistant_starter_guide_title")}</div>
                {(["ai_assistant_starter_guide_ocr", "ai_assistant_starter_guide_privacy", "ai_assistant_starter_guide_sync"] as const).map((key) => (
                  <Button key={key} size="small" onClick={() => setDraft(t(key))}>{t(key)}</Button>
                ))}
                {!guideOnly && (
                  <>
                    <div>{t("ai_assistant_starter_data_title")}</div>
                    <Button size="small" onClick={() => setDraft(t("ai_assistant_starter_data_overview"))}>{t("ai_assistant_starter_data_overview")}</Button>
                  </>
                )}
              </div>
            </Empty>
          )}
          {turns.map((turn) => (
            <TurnView key={turn.id} turn={turn} t={t} onEdit={editPrompt} onCopy={(text) => void copyTurn(text)}
              pendingModel={conversations.find((c) => c.id === openId)?.model ?? effModel}
              onRetry={retry && turn === lastAssistant && !streaming ? () => void send(retry.messageId) : undefined}
              retryLabel={retry ? t(retry.label) : undefined} />
          ))}
        </div>
        <div className="ai-composer">
          <div className="ai-composer-controls">
            <Select size="small" value={effModel} options={MODELS.some((m) => m.value === effModel) ? MODELS : [...MODELS, { value: effModel, label: effModel }]}
              onChange={(v) => { setModel(v); applyToOpen({ model: v }); }} aria-label={t("ai_assistant_model_label")} />
            <span>{t("ai_assistant_thinking")}</span>
            <Switch size="small" checked={effThinking} onChange={(v) => { setThinking(v); applyToOpen({ thinkingEnabled: v }); }} />
            {effThinking && (
              <Select size="small" value={effEffort === "medium" ? "medium" : effEffort} aria-label={t("ai_assistant_effort")}
                options={[{ value: "low", label: t("ai_assistant_effort_low") }, { value: "high", label: t("ai_assistant_effort_high") }, { value: "max", label: t("ai_assistant_effort_max") }]}
                onChange={(v) => { setEffort(v as ReasoningEffort); applyToOpen({ reasoningEffort: v }); }} />
            )}
            <Segmented size="small" value={guideOnly ? "guide_only" : "authorized"}
              options={[{ value: "authorized", label: t("ai_assistant_scope_authorized") }, { value: "guide_only", label: t("ai_assistant_scope_guide_only") }]}
              onChange={(v) => { setGuideOnly(v === "guide_only"); applyToOpen({ guideOnly: v === "guide_only" }); }} />
          </div>
          {guideOnly && <div className="ai-scope-hint">{t("ai_assistant_scope_guide_only_hint")}</div>}
          <div className="ai-composer-row">
            <Input.TextArea data-ai-composer value={draft} autoSize={{ minRows: 2, maxRows: 6 }} onChange={(e) => setDraft(e.target.value)} onKeyDown={onKey}
              onKeyUp={(e) => { if (e.key === "Escape" && streaming) void stop(); }}
              placeholder={t(guideOnly ? "ai_assistant_input_placeholder_guide_only" : "ai_assistant_input_placeholder")} />
            {streaming ? (
              <Button danger icon={<StopOutlined />} data-ai-stop onClick={() => void stop()}>{t("ai_assistant_stop")}</Button>
            ) : (
              <Button type="primary" data-ai-send loading={sending} disabled={!draft.trim()} onClick={() => void send()}>{t("ai_assistant_send")}</Button>
            )}
          </div>
        </div>
      </section>
    </div>
  );
}
