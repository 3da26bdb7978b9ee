// The account panel shows what fits the state. Signed out: password sign-in
// with two-step codes, two-step enrolment and single sign-on. Signed in: who
// is signed in and where, sign-out, the password and two-step changes, and
// connecting an outside account to an assistant.
import { addStylesheet, el } from "../dom.js";

function field(label, props) {
  const input = el("input", props);
  return { input, row: el("label", {}, label, input) };
}

const SIGNED_IN_AS = "vorn.signedInAs";
// Sign-in and account providers, named as the providers write them.
const SSO_PROVIDERS = [["google", "Google"], ["microsoft", "Microsoft"], ["saml", "SAML single sign-on"]];
const ACCOUNT_PROVIDERS = [["google", "Google"], ["microsoft", "Microsoft"], ["slack", "Slack"]];

// A form whose submit runs `action` and shows its failure beside the form.
function form(app, parts, button, action) {
  const submit = el("button", { type: "submit", textContent: button });
  const node = el("form", { className: "account-form" }, ...parts.map((p) => p.row), submit);
  node.addEventListener("submit", async (event) => {
    event.preventDefault();
    submit.disabled = true;
    try {
      await action();
    } catch (error) {
      app.status(app.errorText(error), { error: true, near: node });
    } finally {
      submit.disabled = false;
    }
  });
  return node;
}

async function accountPanel(box, app) {
  addStylesheet("/assets/signin.css");
  const { invoke, listen, errorText } = app;
  const show = (text) => app.status(text);

  // Password sign-in; the code row appears once the server asks for it.
  const email = field("E-mail", { type: "email", autocomplete: "username" });
  const password = field("Password", { type: "password", autocomplete: "current-password" });
  const code = field("Two-step code", { inputMode: "numeric", autocomplete: "one-time-code" });
  code.row.hidden = true;

  // Recovery codes stay, selectable, until the person says they have kept them.
  const codesText = el("pre", { className: "account-codes" });
  const copyCodes = el("button", { type: "button", textContent: "Copy" });
  const keptCodes = el("button", { type: "button", className: "primary", textContent: "I have kept them" });
  const recovery = el("section", { className: "account-recovery", hidden: true },
    el("h3", { textContent: "Your recovery codes" }),
    el("p", { textContent: "Each code signs you in once if you lose your authenticator. Keep them somewhere safe: they are not shown again." }),
    codesText, el("div", { className: "account-row" }, copyCodes, keptCodes));
  copyCodes.addEventListener("click", () => navigator.clipboard.writeText(codesText.textContent)
    .then(() => app.status("Recovery codes copied.", { near: recovery }))
    .catch(() => app.status("Couldn't copy: select the codes and copy them.", { error: true, near: recovery })));
  keptCodes.addEventListener("click", () => {
    recovery.hidden = true;
    codesText.textContent = "";
  });

  // Enrolment: shown after a "set up two-step sign-in" answer.
  const enrolOut = el("pre");
  const enrolCode = field("First code", { inputMode: "numeric" });
  let enrolEmail = null;
  const enrol = el(
    "div",
    { hidden: true },
    el("h3", { textContent: "Set up two-step sign-in" }),
    enrolOut,
    form(app, [enrolCode], "Finish set-up", async () => {
      const args = { code: enrolCode.input.value };
      if (enrolEmail !== null) args.email = enrolEmail;
      const done = await invoke("auth_enroll_finish", args);
      enrol.hidden = true;
      password.input.value = enrolCode.input.value = "";
      const codes = done.recovery_codes || [];
      codesText.textContent = codes.join("\n");
      recovery.hidden = !codes.length;
      // Signed in by the set-up: who, as after any sign-in.
      if (!done.sign_in_again) rememberSignIn(enrolEmail ?? email.input.value);
      show(done.sign_in_again ? `${done.sign_in_again}.` : "Signed in.");
    }),
  );
  async function startEnrolment(withEmail) {
    enrolEmail = withEmail;
    enrol.hidden = false;
    const setup = await invoke("auth_enroll_setup", withEmail === null ? {} : { email: withEmail });
    enrolOut.textContent = `Secret: ${setup.secret ?? ""}\n${setup.otpauth_uri ?? ""}`;
  }

  // Who signed in is remembered per server: the program's state says only whether someone is.
  const rememberSignIn = (who) => {
    const server = app.store.get("appState")?.server;
    if (who) localStorage.setItem(SIGNED_IN_AS, JSON.stringify({ server, email: who }));
    else localStorage.removeItem(SIGNED_IN_AS);
  };
  const signedInAs = (server) => {
    const kept = JSON.parse(localStorage.getItem(SIGNED_IN_AS) || "null");
    return kept && kept.server === server ? kept.email : null;
  };

  const outcome = async (answer, viaSso) => {
    code.row.hidden = answer.status !== "two_factor";
    if (answer.status === "signed_in") {
      // Nothing secret stays in a field once it has done its work.
      password.input.value = code.input.value = "";
      rememberSignIn(email.input.value);
      show("Signed in.");
    }
    else if (answer.status === "two_factor") show("Enter the code from your authenticator.");
    else if (answer.status === "setup_two_factor") {
      show("This account needs two-step sign-in first.");
      await startEnrolment(viaSso ? null : email.input.value);
    }
  };

  // Single sign-on: its outcome comes back as "auth-changed" events; what
  // becomes of it is written beside its buttons.
  let ssoWaitsForCode = false;
  const ssoRow = el("div", { className: "account-row" });
  const ssoError = (error) => app.status(errorText(error), { error: true, near: ssoRow });
  ssoRow.append(...SSO_PROVIDERS.map(([provider, name]) => {
    const button = el("button", { type: "button", textContent: `Sign in with ${name}` });
    button.addEventListener("click", () =>
      invoke("auth_sso_start", { provider, email: email.input.value || null })
        .then(() => app.status("Continue in your browser.", { near: ssoRow }))
        .catch(ssoError),
    );
    return button;
  }));
  await listen("auth-changed", async ({ payload }) => {
    if (payload.status === "error") {
      ssoError(payload.error);
    } else if (payload.status === "signed_out") {
      show("Signed out: sign in again.");
    } else {
      ssoWaitsForCode = payload.status === "two_factor";
      await outcome(payload, true).catch(ssoError);
    }
  });

  const signIn = form(app, [email, password, code], "Sign in", async () => {
    const typed = code.row.hidden ? null : code.input.value;
    const answer = ssoWaitsForCode
      ? await invoke("auth_sso_finish", { code: typed ?? "" })
      : await invoke("auth_sign_in", { email: email.input.value, password: password.input.value, code: typed });
    if (answer.status === "signed_in") ssoWaitsForCode = false;
    await outcome(answer, ssoWaitsForCode);
  });

  const signOut = el("button", { type: "button", textContent: "Sign out" });
  signOut.addEventListener("click", () =>
    invoke("auth_sign_out").then(() => {
      rememberSignIn(null);
      show("Signed out.");
    }).catch((error) => app.status(errorText(error), { error: true, near: signOut })),
  );

  // Account changes.
  const current = field("Current password", { type: "password", autocomplete: "current-password" });
  const next = field("New password", { type: "password", autocomplete: "new-password" });
  const changePassword = form(app, [current, next], "Change password", async () => {
    await invoke("account_password", { current: current.input.value, new: next.input.value });
    current.input.value = next.input.value = "";
    app.status("Password changed.", { near: changePassword });
  });
  const twoStep = field("Authenticator code", { inputMode: "numeric" });
  const enableTwoStep = form(app, [twoStep], "Switch two-step sign-in on", async () => {
    await invoke("account_2fa_enable", { code: twoStep.input.value });
    app.status("Two-step sign-in is on.", { near: enableTwoStep });
  });

  // Connecting an outside account to an assistant.
  const agent = field("Assistant id", {});
  const provider = el("select", {}, ...ACCOUNT_PROVIDERS.map(([value, textContent]) => el("option", { value, textContent })));
  const connect = form(app, [agent, { row: el("label", {}, "Account", provider) }], "Connect", async () => {
    await invoke("connect_start", { agentId: agent.input.value, provider: provider.value });
    app.status("Continue in your browser.", { near: connect });
  });
  await listen("account-connected", ({ payload }) => {
    if (payload && typeof payload.error === "string") app.status(errorText(payload.error), { error: true, near: connect });
    else app.status("Account connected.", { near: connect });
  });

  const who = el("p", { className: "account-who" });
  const signedOutPart = el("div", { className: "account-signed-out" }, signIn, ssoRow, enrol);
  const signedInPart = el("div", { className: "account-signed-in" },
    el("div", { className: "account-row account-who-row" }, who, signOut),
    // Side by side where there is room, so Settings is shorter to scroll.
    el("div", { className: "account-columns" },
      el("div", {}, el("h3", { textContent: "Password and two-step sign-in" }), changePassword, enableTwoStep),
      el("div", {}, el("h3", { textContent: "Connect an account" }), connect)),
  );
  const draw = () => {
    const state = app.store.get("appState");
    signedOutPart.hidden = !state || state.signed_in;
    signedInPart.hidden = !state || !state.signed_in;
    if (!state || !state.signed_in) return;
    const as = signedInAs(state.server);
    who.replaceChildren("Signed in", ...(as ? [" as ", el("strong", { textContent: as })] : []), " to ", el("strong", { textContent: state.server }), ".");
  };
  app.store.subscribe("appState", draw);
  draw();
  box.append(recovery, signedOutPart, signedInPart);
}

export default { id: "account", title: "Account", place: "settings", mount: accountPanel };
