// The instance page: live meters, presets and every setting of the chain,
// driven by the command protocol through /api/command. The page polls with
// "change" every 250 ms and builds its controls from the "settings" tree, so
// a new setting shows up without touching this file.
#include "web/server.h"

namespace haldrin::web {

// NOLINTNEXTLINE(readability-function-size): the page is one literal text
const std::string& PageHtml() {
  // The page opens a session, sends its token as X-Haldrin-Session, reads the access rights, then
  // polls "get" once and "change" after each answer. This leaves 250 ms between requests and never
  // overlaps them. merge mirrors Remember: objects merge, arrays and scalars replace. Controls are
  // built once from the first settings tree; later polls refresh values but skip the focused
  // input. Right "w" enables settings, mute and operate; "x" enables the preset list. pct maps
  // min..0 dB onto 0..100 %, so -30 with min -60 gives 50 %.
  static const std::string page = R"PAGE(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width,initial-scale=1">
<title>VELDOR HALDRIN</title>
<style>
body{font-family:system-ui,sans-serif;background:#1d2126;color:#e4e7eb;margin:0;padding:16px}
h1{font-size:20px;margin:0 0 4px} h2{font-size:15px;margin:18px 0 6px;color:#9fb3c8}
.row{display:flex;gap:16px;flex-wrap:wrap;align-items:flex-start}
.card{background:#272c33;border-radius:6px;padding:10px 12px}
.meter{width:260px;margin:4px 0}.meter .bar{height:10px;background:#3a414b;position:relative;border-radius:2px}
.meter .fill{position:absolute;left:0;top:0;bottom:0;background:#4caf50}
.meter .fill.att{background:#ff9800;left:auto;right:0}
.meter .hold{position:absolute;top:0;bottom:0;width:2px;background:#fff}
.meter .lbl{font-size:12px;display:flex;justify-content:space-between}
fieldset{border:1px solid #3a414b;border-radius:6px;margin:6px 0;padding:6px 10px}
label{display:inline-block;margin:3px 10px 3px 0;font-size:13px}
input[type=number]{width:70px;background:#1d2126;color:#e4e7eb;border:1px solid #4a525d}
button,select{background:#3a414b;color:#e4e7eb;border:1px solid #4a525d;border-radius:4px;padding:4px 10px}
.on{background:#c62828}.dom{color:#ffd54f}#err{color:#ff8a80;min-height:18px}
</style></head><body>
<h1 id="pname">-</h1>
<div class="row"><span id="status"></span><span id="dom" class="dom"></span></div>
<div id="err"></div>
<div class="row">
 <div class="card"><h2>Meters</h2><div id="meters"></div></div>
 <div class="card"><h2>Preset</h2><select id="preset"></select> <span id="changed"></span>
  <div style="margin-top:8px"><button id="mute">Mute</button> <button id="operate">Operate</button></div>
  <h2>Access</h2><div id="auth"></div>
  <div id="login"><input id="user" placeholder="user"> <input id="pass" type="password" placeholder="password">
  <button id="dologin">Log in</button></div><button id="dologout" style="display:none">Log out</button>
 </div>
</div>
<h2>Settings</h2><div id="settings" class="row"></div>
<script>
"use strict";
const TEMPLATE={processorname:null,settings:null,presetlist:null,presetinfo:{name:null},status:{preset_changed:null},
 vu:null};
const METERS=[["Input","in",false],["De-Esser","deesser",true],["3B Noise Gate","bandgate",true],
 ["3B Process","bandprocess",true],["Limiter","limiter",true],["Output","out",false]];
let token=null,state={},built=false,rights="",errTimer=null;
async function post(path,body){const h={"Content-Type":"application/json"};if(token)h["X-Haldrin-Session"]=token;
 const r=await fetch(path,{method:"POST",headers:h,body:body===undefined?"":JSON.stringify(body)});return r.json();}
async function cmd(c){const a=await post("/api/command",c);if(a.ERROR){showErr(a.ERROR.message);throw a.ERROR;}return a;}
function showErr(t){document.getElementById("err").textContent=t||"";clearTimeout(errTimer);errTimer=setTimeout(()=>showErr0(),5000);}
function showErr0(){document.getElementById("err").textContent="";}
function applyRights(){const w=rights.includes("w"),x=rights.includes("x");
 document.querySelectorAll("#settings input").forEach(i=>i.disabled=!w);
 document.getElementById("mute").disabled=!w;document.getElementById("operate").disabled=!w;document.getElementById("preset").disabled=!x;}
function merge(d,s){for(const k in s){if(s[k]&&typeof s[k]==="object"&&!Array.isArray(s[k])&&d[k]&&typeof d[k]==="object")merge(d[k],s[k]);else d[k]=s[k];}}
function meterHtml(){let h="";for(const [t,k,att] of METERS){const bands=(k==="bandgate"||k==="bandprocess")?["L","M","H"]:[""];
 for(let b=0;b<bands.length;b++)h+=`<div class="meter" id="m_${k}_${b}"><div class="lbl"><span>${t} ${bands[b]}</span><span class="v"></span></div><div class="bar"><div class="fill${att?" att":""}"></div><div class="hold"></div></div></div>`;}
 document.getElementById("meters").innerHTML=h;}
function pct(db,min){return Math.max(0,Math.min(100,(db-min)/(0-min)*100));}
function drawMeters(){const vu=state.vu;if(!vu)return;for(const [t,k,att] of METERS){const n=(k==="bandgate"||k==="bandprocess")?3:1;
 for(let b=0;b<n;b++){const el=document.getElementById(`m_${k}_${b}`);let pk,hold,min;
  if(att){const g=vu[k].gain;pk=n>1?g.pk[b]:g.pk;hold=n>1?g.hold[b]:g.hold;min=k==="bandgate"?-60:k==="deesser"?-24:-15;
   el.querySelector(".fill").style.width=(100-pct(pk,min))+"%";el.querySelector(".hold").style.left=pct(hold,min)+"%";
   let txt=pk.toFixed(1)+" dB";if(k==="bandgate"&&vu.bandgate.gated[b])txt+=" gated";if(vu[k].vu_on===false)txt+=" (off)";el.querySelector(".v").textContent=txt;}
  else{const m=vu[k].vu;min=-60;el.querySelector(".fill").style.width=pct(m.pk,min)+"%";el.querySelector(".hold").style.left=pct(m.hold,min)+"%";
   el.querySelector(".v").textContent=m.pk.toFixed(1)+" / vu "+m.vu.toFixed(1);}}}
 document.getElementById("dom").textContent=vu.in.dominate_bus?(vu.in.dominate?"Dominate-it: leading":"Dominate-it: following"):"";}
function buildSettings(){const root=document.getElementById("settings");root.innerHTML="";
 for(const g in state.settings){const fs=document.createElement("fieldset");fs.innerHTML=`<legend>${g}</legend>`;
  for(const n in state.settings[g]){const v=state.settings[g][n];const lab=document.createElement("label");lab.textContent=n+" ";
   const mk=(val,i)=>{const inp=document.createElement("input");if(typeof val==="boolean"){inp.type="checkbox";}else{inp.type="number";inp.step="any";}
    inp.dataset.g=g;inp.dataset.n=n;if(i!==undefined)inp.dataset.i=i;inp.addEventListener("change",()=>sendSetting(inp));lab.appendChild(inp);};
   if(Array.isArray(v))v.forEach((x,i)=>mk(x,i));else mk(v);fs.appendChild(lab);}
  root.appendChild(fs);}}
function showSettings(){document.querySelectorAll("#settings input").forEach(inp=>{if(inp===document.activeElement)return;
 let v=state.settings[inp.dataset.g][inp.dataset.n];if(inp.dataset.i!==undefined)v=v[+inp.dataset.i];
 if(inp.type==="checkbox")inp.checked=v;else inp.value=v;});}
async function sendSetting(inp){const g=inp.dataset.g,n=inp.dataset.n;let v;
 if(inp.dataset.i!==undefined){v=state.settings[g][n].slice();v[+inp.dataset.i]=Number(inp.value);}else v=inp.type==="checkbox"?inp.checked:Number(inp.value);
 try{await cmd({set:{settings:{[g]:{[n]:v}}}});}catch(e){}}
function showAll(){if(state.processorname!==undefined)document.getElementById("pname").textContent=state.processorname;
 const sel=document.getElementById("preset");if(state.presetlist){const names=state.presetlist.map(p=>p.name);
  if(sel.options.length!==names.length||[...sel.options].some((o,i)=>o.value!==names[i])){sel.innerHTML="";for(const n of names){const o=document.createElement("option");o.value=n;o.textContent=n;sel.appendChild(o);}}}
 if(state.presetinfo&&sel!==document.activeElement)sel.value=state.presetinfo.name;
 document.getElementById("changed").textContent=state.status&&state.status.preset_changed?"(modified)":"";
 if(state.settings){const gen=state.settings.general;document.getElementById("mute").className=gen.mute?"on":"";
  document.getElementById("operate").textContent=gen.operate?"Operate":"BYPASS";document.getElementById("operate").className=gen.operate?"":"on";
  if(!built){buildSettings();built=true;applyRights();}showSettings();}
 drawMeters();}
async function poll(kind){try{const a=await post("/api/command",{[kind]:TEMPLATE});
 if(a.ERROR){document.getElementById("err").textContent="Internal error (server sent invalid data): "+a.ERROR.message;}
 else{merge(state,a[kind]);showAll();}}catch(e){}
 setTimeout(()=>poll("change"),250);}
async function authStatus(){const a=await cmd({_auth:{status:null}});const s=a._auth.status;
 document.getElementById("auth").textContent=(s.logged?"Logged in":"Not logged in")+" - rights: "+(s.access||"none");
 rights=s.access||"";applyRights();
 document.getElementById("login").style.display=s.logged||!s.admin?"none":"";document.getElementById("dologout").style.display=s.logged?"":"none";}
document.getElementById("preset").addEventListener("change",e=>cmd({load:e.target.value}).catch(()=>{}));
document.getElementById("mute").addEventListener("click",()=>cmd({set:{settings:{general:{mute:!state.settings.general.mute}}}}).catch(()=>{}));
document.getElementById("operate").addEventListener("click",()=>cmd({set:{settings:{general:{operate:!state.settings.general.operate}}}}).catch(()=>{}));
document.getElementById("dologin").addEventListener("click",async()=>{try{await cmd({_auth:{login:{user:document.getElementById("user").value,
 secret_clear:document.getElementById("pass").value}}});}catch(e){}document.getElementById("pass").value="";authStatus();});
document.getElementById("dologout").addEventListener("click",async()=>{await cmd({_auth:{logout:null}});authStatus();});
(async()=>{meterHtml();const s=await post("/api/session");token=s.token;await authStatus();poll("get");})();
</script></body></html>
)PAGE";
  // The text is built on the first call (a function-local static) and the same string is returned
  // by reference every time after.
  return page;
}

}  // namespace haldrin::web
