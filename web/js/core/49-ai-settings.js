// The AI assistant page of the Settings window: the local model, the services added from the
// presets (each tested before it is saved), detecting local models, the persona and the reply
// suggestions. A service's key is never shown: a stored one leaves its field empty with an
// "(unchanged)" placeholder, and only a typed key is sent.
VelkinCoreParts.push(() => {
  const PRESETS = [
    { id: "ollama", label: "Ollama (on this computer)", kind: "ollama", endpoint: "http://127.0.0.1:11434" },
    { id: "lmstudio", label: "LM Studio, llama.cpp, oMLX (on this computer)", kind: "openai", endpoint: "http://127.0.0.1:1234" },
    { id: "anthropic", label: "Anthropic (Claude)", kind: "anthropic", endpoint: "https://api.anthropic.com" },
    { id: "openai", label: "OpenAI", kind: "openai", endpoint: "https://api.openai.com" },
    { id: "gemini", label: "Google Gemini", kind: "gemini", endpoint: "https://generativelanguage.googleapis.com" },
    { id: "openrouter", label: "OpenRouter", kind: "openai", endpoint: "https://openrouter.ai/api" },
    { id: "groq", label: "Groq", kind: "openai", endpoint: "https://api.groq.com/openai" },
    { id: "mistral", label: "Mistral", kind: "openai", endpoint: "https://api.mistral.ai" },
    { id: "together", label: "Together AI", kind: "openai", endpoint: "https://api.together.xyz" },
    { id: "deepseek", label: "DeepSeek", kind: "openai", endpoint: "https://api.deepseek.com" },
    { id: "xai", label: "xAI", kind: "openai", endpoint: "https://api.x.ai" },
    { id: "azure", label: "Azure OpenAI", kind: "azure", endpoint: "https://YOUR-RESOURCE.openai.azure.com" },
    { id: "custom", label: "Another service that speaks the OpenAI interface", kind: "openai", endpoint: "https://" },
  ];

  function hostOf(endpoint) {
    try {
      return new URL(String(endpoint || "")).hostname;
    } catch {
      return null;
    }
  }

  return {
    llmPresets: PRESETS,
    llmAdd: "",
    llmTest: {},

    llmProviders() {
      const llm = (this.draft && this.draft.llm) || {};
      if (!Array.isArray(llm.providers)) llm.providers = [];
      return llm.providers;
    },
    // Local only for localhost, ::1 (bracketed or not) and 127.*; anything else, and an
    // address that does not parse, is remote.
    llmRemote(p) {
      const host = hostOf(p && p.endpoint);
      if (host === null) return true;
      const h = host.replace(/^\[|\]$/g, "").toLowerCase();
      return !(h === "localhost" || h === "::1" || h.startsWith("127."));
    },
    llmHost(p) {
      try {
        const u = new URL(String((p && p.endpoint) || ""));
        if (u.host) return u.host;
      } catch {
        // the address text below
      }
      return (p && p.endpoint) || "that service";
    },
    addLLMProvider(presetId) {
      const preset = PRESETS.find((x) => x.id === presetId);
      this.llmAdd = "";
      if (!preset || !this.draft) return;
      const list = this.llmProviders();
      const taken = new Set(list.map((p) => p.id));
      let id = preset.id;
      let n = 0;
      if (taken.has(id)) {
        n = 2;
        while (taken.has(preset.id + "-" + n)) n++;
        id = preset.id + "-" + n;
      }
      const base = preset.label.replace(" (on this computer)", "");
      this.draft.llm.providers = [...list, {
        id, label: n ? base + " " + n : base, kind: preset.kind, endpoint: preset.endpoint, model: "",
        key: "", hasKey: false, allowRemote: false, allowEncrypted: false,
      }];
    },
    removeLLMProvider(i) {
      const list = this.llmProviders();
      const gone = list[i];
      this.draft.llm.providers = list.filter((_, j) => j !== i);
      if (gone && this.draft.llm.active === gone.id) this.draft.llm.active = "";
    },
    async testLLMProvider(p) {
      this.llmTest = { ...this.llmTest, [p.id]: { busy: true, ok: false, msg: "Trying…", models: [] } };
      try {
        const answer = await this.api("POST", "/api/llm/test", { id: p.id, kind: p.kind, endpoint: p.endpoint, model: p.model, key: p.key || "" });
        const models = Array.isArray(answer && answer.models) ? answer.models : [];
        if (!p.model && models.length === 1) p.model = models[0];
        const msg = models.length > 1 ? "Connected. " + models.length + " models available (the Model box suggests them)." : "Connected.";
        this.llmTest = { ...this.llmTest, [p.id]: { busy: false, ok: true, msg, models } };
      } catch (err) {
        this.llmTest = { ...this.llmTest, [p.id]: { busy: false, ok: false, msg: err && err.message ? err.message : String(err), models: [] } };
      }
    },
    async detectLLM() {
      try {
        const found = await this.api("GET", "/api/llm/detect");
        this.llmModels = Array.isArray(found) ? found : [];
        if (!this.llmModels.length) this.toast("No local LLM found on the usual ports (Ollama 11434, LM Studio 1234)", "info");
      } catch (err) {
        this.toast(err && err.message ? err.message : String(err), "error");
      }
    },
    useDetected(m) {
      if (!this.draft) return;
      this.draft.llm.active = "";
      this.draft.llm.endpoint = m.endpoint;
      this.draft.llm.model = m.model;
    },
  };
});
