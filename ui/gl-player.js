// The preview player: draws the hidden video element's current frame on a
// canvas, graded on the GPU with the same parameters and order of steps as the
// export's filter chain (its own formulas, so not pixel for pixel the same).
// One texture upload and one draw per displayed frame; nothing is allocated in
// the loop. Without a WebGL2 context every call still works and draws nothing.
(() => {
  'use strict';

  const VERTEX_SHADER = `#version 300 es
in vec2 aPos;
out vec2 vUv;
void main() {
  // The frame's top row lands at the top of the canvas.
  vUv = vec2(aPos.x * 0.5 + 0.5, 0.5 - aPos.y * 0.5);
  gl_Position = vec4(aPos, 0.0, 1.0);
}`;

  const FRAGMENT_SHADER = `#version 300 es
precision highp float;
in vec2 vUv;
out vec4 fragColor;
uniform sampler2D uTex;
uniform vec2 uTexel;
uniform float uBrightness;
uniform float uContrast;
uniform float uGamma;
uniform float uSaturation;
uniform float uVibrance;
uniform float uTemperature;
uniform vec3 uShadowRgb;
uniform vec3 uHighlightRgb;
uniform float uSharpness;
uniform float uSplitPos;
uniform int uShowOriginal;

float luma(vec3 c) { return dot(c, vec3(0.2126, 0.7152, 0.0722)); }

vec3 applyGrade(vec3 src) {
  vec3 c = (src - 0.5) * uContrast + 0.5 + uBrightness;
  c = clamp(c, 0.0, 1.0);
  c = pow(c, vec3(1.0 / max(uGamma, 0.2)));

  float y = luma(c);
  c = y + (c - y) * uSaturation;

  if (uSaturation > 0.05 && abs(uVibrance) > 0.001) {
    float s = max(c.r, max(c.g, c.b)) - min(c.r, min(c.g, c.b));
    float k = clamp(1.0 + uVibrance * (1.0 - s), 0.2, 1.8);
    float yv = luma(c);
    c = yv + (c - yv) * k;
  }

  if (uSaturation > 0.05) {
    float l = luma(c);
    float ws = (1.0 - l) * (1.0 - l);
    float wh = l * l;
    c += uShadowRgb * ws + uHighlightRgb * wh;
    c.r += 0.30 * uTemperature;
    c.b -= 0.30 * uTemperature;
  }

  // Sharpen the luminance of the ungraded source, so no colour fringes appear.
  if (uSharpness > 0.05) {
    float yc = luma(src);
    float yn = luma(texture(uTex, vUv - vec2(0.0, uTexel.y)).rgb);
    float ys = luma(texture(uTex, vUv + vec2(0.0, uTexel.y)).rgb);
    float ye = luma(texture(uTex, vUv + vec2(uTexel.x, 0.0)).rgb);
    float yw = luma(texture(uTex, vUv - vec2(uTexel.x, 0.0)).rgb);
    float blur = (yn + ys + ye + yw) * 0.25;
    c += clamp((yc - blur) * uSharpness * 0.85, -0.09, 0.09);
  }

  return clamp(c, 0.0, 1.0);
}

void main() {
  vec3 src = texture(uTex, vUv).rgb;
  if (uShowOriginal == 1 || vUv.x < uSplitPos) {
    fragColor = vec4(src, 1.0);
  } else {
    fragColor = vec4(applyGrade(src), 1.0);
  }
}`;

  const UNIFORMS = [
    'uTexel', 'uBrightness', 'uContrast', 'uGamma', 'uSaturation', 'uVibrance', 'uTemperature',
    'uShadowRgb', 'uHighlightRgb', 'uSharpness', 'uSplitPos', 'uShowOriginal',
  ];

  const NO_TINT = Object.freeze([0, 0, 0]);
  // 0 for a member that is missing, null, 0 or not a number.
  const orZero = (v) => (typeof v === 'number' && v ? v : 0);
  // 1 only for a member that is missing or null: a given 0 stays 0.
  const orOne = (v) => (v === undefined || v === null ? 1 : v);

  class ZarvelGLPlayer {
    constructor(canvas, video) {
      this.canvas = canvas;
      this.video = video;
      this.gl = (canvas && canvas.getContext('webgl2', {
        alpha: false,
        antialias: false,
        preserveDrawingBuffer: false,
        powerPreference: 'high-performance',
      })) || null;
      this.params = {
        brightness: 0, contrast: 1, gamma: 1, saturation: 1, vibrance: 0, temperature: 0,
        shadowRgb: [0, 0, 0], highlightRgb: [0, 0, 0], sharpness: 0.8,
      };
      this.splitEnabled = false;
      this.splitPos = 0.5;
      this.showOriginal = false;
      this._raf = null;
      // What the canvas shows: the source and frame of the last draw, and
      // whether a draw is due whatever the frame (a setting changed, or the
      // loop starts again on a canvas that was out of view). The loop skips
      // a draw that would upload the same paused frame again with the same
      // settings.
      this._drawn = null;
      this._drawDue = true;
      this._framesPresented = 0;
      // The canvas as made, before any frame: what it shows again when the
      // video has no picture, rather than the last frame of another clip.
      this._blankSize = canvas ? [canvas.width, canvas.height] : [0, 0];
      this._blank = true;
      // The video's source when its frame was last drawn.
      this._drawnSource = null;
      // Bound once so the loop schedules the same function every frame.
      this._tick = () => {
        if (this._frameChanged()) this.renderFrame();
        this._raf = requestAnimationFrame(this._tick);
      };
      if (this.gl) this._initGL();
    }

    // The video's frame as far as the page can tell, or null while it may
    // change without notice (playing, seeking, or not a media element).
    _frameKey() {
      const video = this.video;
      if (!video || video.paused !== true || video.seeking) return null;
      return [video, video.currentSrc, video.currentTime, video.readyState, video.videoWidth,
        video.videoHeight, this._framesPresented];
    }

    _frameChanged() {
      if (this._drawDue) return true;
      const key = this._frameKey();
      const drawn = this._drawn;
      return !key || !drawn || key.some((value, i) => value !== drawn[i]);
    }

    // Counts the frames the web view presents, where it says so: a frame
    // that replaces the paused one without a change of time is still drawn.
    _watchFrames() {
      const video = this.video;
      if (!video || typeof video.requestVideoFrameCallback !== 'function' || this._watching === video) return;
      this._watching = video;
      const onFrame = () => {
        if (this._watching !== video) return;
        this._framesPresented++;
        video.requestVideoFrameCallback(onFrame);
      };
      video.requestVideoFrameCallback(onFrame);
    }

    // Back to the blank canvas of its first size; the next frame that comes
    // is drawn whatever the settings.
    _showNothing() {
      if (this._blank) return;
      this._blank = true;
      this._drawn = null;
      this._drawDue = true;
      const [w, h] = this._blankSize;
      this.canvas.width = w;
      this.canvas.height = h;
      const gl = this.gl;
      gl.viewport(0, 0, w, h);
      gl.clear(gl.COLOR_BUFFER_BIT);
    }

    _initGL() {
      const gl = this.gl;
      const shader = (type, text) => {
        const s = gl.createShader(type);
        gl.shaderSource(s, text);
        gl.compileShader(s);
        return s;
      };
      const program = gl.createProgram();
      gl.attachShader(program, shader(gl.VERTEX_SHADER, VERTEX_SHADER));
      gl.attachShader(program, shader(gl.FRAGMENT_SHADER, FRAGMENT_SHADER));
      gl.linkProgram(program);
      this.program = program;

      const buffer = gl.createBuffer();
      gl.bindBuffer(gl.ARRAY_BUFFER, buffer);
      gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, 1, 1]), gl.STATIC_DRAW);
      const aPos = gl.getAttribLocation(program, 'aPos');
      if (aPos >= 0) {
        gl.enableVertexAttribArray(aPos);
        gl.vertexAttribPointer(aPos, 2, gl.FLOAT, false, 0, 0);
      }

      this.tex = gl.createTexture();
      gl.activeTexture(gl.TEXTURE0);
      gl.bindTexture(gl.TEXTURE_2D, this.tex);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);

      this.u = {};
      for (const name of UNIFORMS) this.u[name] = gl.getUniformLocation(program, name);
    }

    setParams(params) {
      this.params = params;
      this._drawDue = true;
      this.renderFrame();
    }

    setSplit(enabled, pos = 0.5) {
      this.splitEnabled = enabled;
      this.splitPos = pos;
      this._drawDue = true;
      this.renderFrame();
    }

    setShowOriginal(show) {
      this.showOriginal = show;
      this._drawDue = true;
      this.renderFrame();
    }

    startLoop() {
      if (this._raf !== null) return;
      this._drawDue = true;
      this._raf = requestAnimationFrame(this._tick);
    }

    stopLoop() {
      if (this._raf === null) return;
      cancelAnimationFrame(this._raf);
      this._raf = null;
    }

    renderFrame() {
      const gl = this.gl;
      const video = this.video;
      if (!gl || !video) return;
      // A video that failed to load or decode has no picture to come.
      if (video.error) {
        this._showNothing();
        return;
      }
      if (video.readyState < 2 || !video.videoWidth) {
        // Another clip is loading, and may never bring a frame nor an error:
        // nothing of the clip before it stays on the canvas meanwhile.
        if (video.src !== this._drawnSource) this._showNothing();
        return;
      }
      this._watchFrames();
      this._drawnSource = video.src;
      this._drawn = this._frameKey();
      this._drawDue = false;
      this._blank = false;
      const w = video.videoWidth;
      const h = video.videoHeight;
      if (this.canvas.width !== w || this.canvas.height !== h) {
        this.canvas.width = w;
        this.canvas.height = h;
        gl.viewport(0, 0, w, h);
      }

      gl.useProgram(this.program);
      gl.activeTexture(gl.TEXTURE0);
      gl.bindTexture(gl.TEXTURE_2D, this.tex);
      gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, video);

      const p = this.params || {};
      const u = this.u;
      const shadow = p.shadowRgb || NO_TINT;
      const highlight = p.highlightRgb || NO_TINT;
      gl.uniform2f(u.uTexel, 1 / w, 1 / h);
      gl.uniform1f(u.uBrightness, orZero(p.brightness));
      gl.uniform1f(u.uContrast, orOne(p.contrast));
      gl.uniform1f(u.uGamma, orOne(p.gamma));
      gl.uniform1f(u.uSaturation, orOne(p.saturation));
      gl.uniform1f(u.uVibrance, orZero(p.vibrance));
      gl.uniform1f(u.uTemperature, orZero(p.temperature));
      gl.uniform3f(u.uShadowRgb, shadow[0], shadow[1], shadow[2]);
      gl.uniform3f(u.uHighlightRgb, highlight[0], highlight[1], highlight[2]);
      gl.uniform1f(u.uSharpness, orZero(p.sharpness));
      gl.uniform1f(u.uSplitPos, this.splitEnabled ? this.splitPos : -1.0);
      gl.uniform1i(u.uShowOriginal, this.showOriginal ? 1 : 0);

      gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
    }
  }

  window.ZarvelGLPlayer = ZarvelGLPlayer;
})();
