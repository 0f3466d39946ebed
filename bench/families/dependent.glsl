#version 330 core
// The peer's twin of dependent.hlsl: the same maths, in the same order.
uniform sampler2D diffuse;
uniform vec3 materialColor;
in vec2 uv;
in vec4 tint;
out vec4 result;

void main() {
    vec2 at = uv;
    vec4 sum = vec4(0.0);
    float weight = 0.5;
    for (int i = 0; i < 4; ++i) {
        vec4 t = textureLod(diffuse, at, 0.0);
        sum += weight * t;
        at = at * 1.5 + (t.rg - 0.5) * 0.25;
        weight *= 0.75;
    }
    vec4 blended;
    if (sum.g > 0.5) {
        blended = mix(sum, textureLod(diffuse, sum.rb + at, 0.0), 0.5);
    } else {
        blended = sum * 0.5;
    }
    result = vec4(blended.rgb * tint.rgb * materialColor, 1.0);
}
