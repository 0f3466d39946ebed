#version 330 core
// The peer's twin of procedural.hlsl: the same maths, in the same order.
uniform sampler2D diffuse;
uniform vec3 materialColor;
in vec2 uv;
in vec4 tint;
out vec4 result;

float Hash(vec2 p) { return fract(sin(dot(p, vec2(12.9898, 78.233))) * 43758.5453); }

float Noise(vec2 p) {
    vec2 cell = floor(p);
    vec2 f = fract(p);
    vec2 u = f * f * (3.0 - 2.0 * f);
    float bottom = mix(Hash(cell), Hash(cell + vec2(1.0, 0.0)), u.x);
    float top = mix(Hash(cell + vec2(0.0, 1.0)), Hash(cell + vec2(1.0, 1.0)), u.x);
    return mix(bottom, top, u.y);
}

void main() {
    vec2 p = uv * 6.0;
    float value = 0.0;
    float amplitude = 0.5;
    for (int octave = 0; octave < 3; ++octave) {
        value += amplitude * Noise(p);
        p = p * 2.0 + vec2(1.7, 9.2);
        amplitude *= 0.5;
    }
    vec3 c = 0.5 + 0.5 * cos(6.28318 * (value + vec3(0.0, 0.33, 0.67)));
    float glow = exp(-6.0 * value * value);
    if (value > 0.45) {
        c = c * glow + 0.1 * sin(12.0 * p.x);
    } else {
        c = c * (1.0 - glow);
    }
    result = vec4(c * texture(diffuse, uv).rgb * tint.rgb * materialColor, 1.0);
}
