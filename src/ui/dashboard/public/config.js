window.__ORNHALLD_CONFIG__ = { defaultBackendURL: "" };
