// Until a regional text list exists, the regional form uses the language's own texts.
export { default } from "./pt";
