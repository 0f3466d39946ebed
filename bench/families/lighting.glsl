#version 330 core
// The peer's twin of lighting.hlsl: the same maths, in the same order.
uniform sampler2D diffuse;
uniform vec3 materialColor;
in vec2 uv;
in vec4 tint;
out vec4 result;

const vec3 kLightPosition[4] = vec3[4](vec3(-2.0, 1.5, -1.0), vec3(2.0, 1.0, -1.5), vec3(0.0, -2.0, -1.0), vec3(0.5, 0.5, -3.0));
const vec3 kLightColor[4] = vec3[4](vec3(1.0, 0.8, 0.6), vec3(0.4, 0.6, 1.0), vec3(0.5, 1.0, 0.5), vec3(0.8, 0.8, 0.8));

void main() {
    vec3 position = vec3(uv * 4.0 - 2.0, tint.g);
    vec3 normal = normalize(vec3(fract(uv * 8.0) - 0.5, 1.0));
    vec3 toEye = normalize(vec3(0.0, 0.0, -4.0) - position);
    vec4 albedo = texture(diffuse, uv);
    vec3 light = 0.1 * albedo.rgb;
    for (int i = 0; i < 4; ++i) {
        vec3 toLight = kLightPosition[i] - position;
        float distance2 = dot(toLight, toLight);
        toLight *= inversesqrt(distance2);
        float diffuseTerm = dot(normal, toLight);
        if (diffuseTerm > 0.0) {
            vec3 halfway = normalize(toLight + toEye);
            float highlight = pow(clamp(dot(normal, halfway), 0.0, 1.0), 24.0);
            light += kLightColor[i] * (albedo.rgb * diffuseTerm + highlight) / (1.0 + 0.25 * distance2);
        }
    }
    result = vec4(light * tint.rgb * materialColor, albedo.a);
}
