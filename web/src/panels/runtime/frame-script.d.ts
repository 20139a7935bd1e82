// A script a panel frame runs inline, as the text the page writes into the
// frame's document (built by the frame-scripts plugin of vite.config.ts).
declare module '*?frame-script' {
  const text: string;
  export default text;
}
