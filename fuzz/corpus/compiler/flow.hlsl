sampler2D s; float n; float4 w[8];
float f(float x) { [loop] for (int i = 0; i < 8; i++) { if (x * i > n) return i; } return -1; }
float4 main(float4 t : TEXCOORD0) : COLOR {
  float4 c = 0; float k = 0;
  [loop] for (int i = 0; i < n; i++) {
    [branch] if (t.x > i) { c += tex2D(s, t.xy * 2); continue; } else { c -= 1; }
    if (c.x > 4) break;
    [loop] while (k < t.y) { k += 0.5; clip(t.z - k); }
  }
  float x = 1; do { x *= 2; } while (x < abs(t.w) * 100);
  [unroll(3)] for (int j = 0; j < n; j++) c += j;
  [branch] if (t.y < 0) discard;
  return c + f(t.x) + x;
}
