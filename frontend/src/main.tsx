// Only the weights the style sheets use (400 body, 500, 600, 700 for headings and table heads).
import "@fontsource/inter/400.css";
import "@fontsource/inter/500.css";
import "@fontsource/inter/600.css";
import "@fontsource/inter/700.css";
import "@fontsource/jetbrains-mono/400.css";
import "@fontsource/jetbrains-mono/500.css";
import "@fontsource/jetbrains-mono/600.css";
import "@fontsource/jetbrains-mono/700.css";
import "./styles/kit.css";
import "./styles/app.css";
import { render } from "preact";
import { installOutsideLinkHandler } from "./bridge";
import { App } from "./App";

installOutsideLinkHandler();
render(<App />, document.getElementById("root")!);
