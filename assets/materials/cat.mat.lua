-- The cat material: how the demo draws both cats.
--
-- The demo runs this file as a Lua 5.2 script without any library (no print,
-- no math), so it can use plain values, arithmetic and variables only. It
-- must return one table; keys other than the five below are ignored. Paths
-- are relative to the folder the demo runs in.
return {
  -- Compiled vertex shader: places the mesh with the three transforms.
  vs_path = "data/shaders/mesh.vso",

  -- Compiled pixel shader: colours the mesh from the texture and "color".
  ps_path = "data/shaders/textured.pso",

  -- Texture image (PNG, BMP, JPG, TGA, DDS and others).
  texture = "data/textures/cat.png",

  -- Name of the pixel shader's sampler that receives the texture.
  sampler = "g_sampler_diffuse",

  -- Tint: red, green and blue, 0 to 255 each (255 leaves the texture as it
  -- is); an entry left out counts as 255. Without "color" the shader's own
  -- default is used. The tint reaches the pixel shader when a material loads,
  -- not when it draws, and this material loads last (after wood and stone):
  -- its tint, or the default, holds for everything the demo draws.
  color = { 255, 255, 255 },
}
