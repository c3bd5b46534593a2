// TeX to SVG with MathJax 3, run inside a QJSEngine: no DOM, no timers, no module loader.
// The bundle defines one global function, velmoraTexToSvg(tex, display), returning SVG markup.
import { mathjax } from "mathjax-full/js/mathjax.js";
import { TeX } from "mathjax-full/js/input/tex.js";
import { SVG } from "mathjax-full/js/output/svg.js";
import { liteAdaptor } from "mathjax-full/js/adaptors/liteAdaptor.js";
import { RegisterHTMLHandler } from "mathjax-full/js/handlers/html.js";
import "mathjax-full/js/input/tex/base/BaseConfiguration.js";
import "mathjax-full/js/input/tex/ams/AmsConfiguration.js";
import "mathjax-full/js/input/tex/newcommand/NewcommandConfiguration.js";
import "mathjax-full/js/input/tex/noundefined/NoUndefinedConfiguration.js";
import "mathjax-full/js/input/tex/boldsymbol/BoldsymbolConfiguration.js";
import "mathjax-full/js/input/tex/color/ColorConfiguration.js";
import "mathjax-full/js/input/tex/cancel/CancelConfiguration.js";
import "mathjax-full/js/input/tex/mathtools/MathtoolsConfiguration.js";

const adaptor = liteAdaptor();
RegisterHTMLHandler(adaptor);

const tex = new TeX({
  packages: ["base", "ams", "newcommand", "noundefined", "boldsymbol", "color", "cancel", "mathtools"],
  // A formula with an error stays as its TeX text instead of a red error box.
  formatError: (jax, err) => {
    throw err;
  },
});
// Without a font cache every glyph is a plain path: no <use> references for QtSvg to resolve.
const svg = new SVG({ fontCache: "none" });
const doc = mathjax.document("", { InputJax: tex, OutputJax: svg });

globalThis.velmoraTexToSvg = function (source, display) {
  const node = doc.convert(String(source), { display: !!display });
  return adaptor.innerHTML(node);
};
