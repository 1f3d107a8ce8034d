// In-page events the settings pages send when a record they saved changed, for the parts of the
// sidebar that show it (the footer's model name, the chat's model check, the welcome language).
export const LLM_MODELS_CHANGED = 'llm-models-changed';
// Its detail is the saved `AgentSettings`.
export const AGENT_SETTINGS_CHANGED = 'agent-settings-changed';
